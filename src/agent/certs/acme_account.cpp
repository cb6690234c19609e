#include "agent/certs/acme_account.h"

#include "base/crypto.h"
#include "base/file.h"
#include "base/text.h"
#include "fsutil/atomic_write.h"
#include "fsutil/mkdir.h"

namespace agent::certs {

base::Result<acme::AccountKey> loadAccountKey(const std::string& stateDir, const std::string& url) {
  const std::string path = base::pathJoin(
      stateDir, "acme/accounts/" + base::hexLower(base::sha256(url)).substr(0, 32) + ".pem");
  auto text = base::readFileIfExists(path);
  if (!text) {
    return base::fail(text.error());
  }
  if (*text) {
    return acme::AccountKey::fromPem(**text);
  }
  auto key = acme::AccountKey::generate();
  if (!key) {
    return key;
  }
  auto pem = key->pem();
  if (!pem) {
    return base::fail(pem.error());
  }
  if (auto r = fsutil::MkdirAll(base::pathDir(path), 0700); !r) {
    return base::fail(r.error());
  }
  if (auto r = fsutil::atomicWrite(path, *pem, 0600); !r) {
    return base::fail(r.error());
  }
  return key;
}

}  // namespace agent::certs
