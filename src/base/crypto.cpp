#include "base/crypto.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/text.h"

namespace base {

std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) {
        continue;
      }
      std::fputs("fatal: cryptographic random source failed\n", stderr);
      std::abort();
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

std::string randomToken() { return hexLower(randomBytes(32)); }

namespace {

std::string digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

}  // namespace

std::string sha256(std::string_view data) { return digest(EVP_sha256(), data); }
std::string md5(std::string_view data) { return digest(EVP_md5(), data); }

bool secureEqual(std::string_view got, std::string_view want) {
  if (got.size() != want.size()) {
    return false;
  }
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    diff = diff | static_cast<unsigned char>(got[i] ^ want[i]);
  }
  return diff == 0;
}

}  // namespace base
