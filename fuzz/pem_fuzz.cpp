// PEM text through block decoding, certificate expiry and pinning, and the
// certificate/key pair check (the input split at its first NUL byte).
#include <cstdint>
#include <string_view>

#include "agent/front/https_front.h"
#include "tls/certificate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tls::decodePEMBlocks(text);
  (void)tls::firstPEMBlock(text);
  (void)tls::certificateNotAfter(text);
  (void)agent::certificatePin(text);
  size_t cut = text.find('\0');
  if (cut != std::string_view::npos) {
    (void)agent::keyPairMatches(text.substr(0, cut), text.substr(cut + 1));
  }
  return 0;
}
