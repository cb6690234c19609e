#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

// Certificates and keys as PEM text: block decoding, a certificate's expiry
// and its text form, the days left until it, and whether a key belongs to a
// certificate. Shared by the certificate store and the HTTPS front.
namespace tls {

// One decoded PEM block: its type ("CERTIFICATE", "PRIVATE KEY", ...) and the
// bytes of its base64 body.
struct PEMBlock {
  std::string type;
  std::string bytes;
};

// The PEM blocks of text in order, as OpenSSL's PEM reader finds them. Text
// outside blocks is skipped; a block the reader rejects (body not valid
// base64, END line of another type) is skipped like outside text. Headers
// ("Proc-Type: ...") inside a block are skipped, not decoded.
std::vector<PEMBlock> decodePEMBlocks(std::string_view text);
// The first block of text whatever its type; nullopt when there is none.
std::optional<PEMBlock> firstPEMBlock(std::string_view text);

// The not-after instant of the first PEM block of pem, parsed as an X.509
// certificate. Errors: "不是有效的 PEM 证书" when pem holds no block; an
// "x509: ..." text when the block does not parse as a certificate (for
// example a key block).
base::Result<std::chrono::sys_seconds> certificateNotAfter(std::string_view pem);

// certificateNotAfter of the file at path; a read error names the path.
base::Result<std::chrono::sys_seconds> readCertificateNotAfter(const std::string& path);

// Whole days from now to expiry, truncated toward zero: 10 days 23 hours give
// 10, 12 hours either side give 0, expired 36 hours ago gives -1.
int64_t daysLeft(std::chrono::sys_seconds expiry, base::SysTime now);

// UTC, RFC 3339 with seconds and Z, for every year a certificate can carry
// (up to 9999, beyond the range of a nanosecond clock).
std::string formatExpiry(std::chrono::sys_seconds t);

// How a certificate and a key relate. The certificate is the first
// CERTIFICATE block of its text, parsed as X.509; the key is the first private
// key block of its text, in PKCS #1, PKCS #8 or SEC 1 form (an encrypted key
// cannot be read). Chain, dates and host names are not checked.
enum class KeyPair { kUnreadable, kMatch, kMismatch };
KeyPair checkKeyPair(std::string_view certPEM, std::string_view keyPEM);

}  // namespace tls
