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

// OpenSSL 3 looks a built-in digest up among its providers on every use,
// under read-write locks: with a hash of every route file in a listing or a
// change at 10,000 routes, that lookup costs more than the hashing. Fetched
// once, the digest is used as is; the built-in one stands in when the fetch
// fails. Kept for the life of the process.
const EVP_MD* fetched(const char* name, const EVP_MD* builtin) {
  const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  return md != nullptr ? md : builtin;
}

}  // namespace

std::string sha256(std::string_view data) {
  static const EVP_MD* const md = fetched("SHA256", EVP_sha256());
  return digest(md, data);
}
std::string md5(std::string_view data) {
  static const EVP_MD* const md = fetched("MD5", EVP_md5());
  return digest(md, data);
}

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
