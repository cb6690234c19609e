#include "agent/certs/acme_install.h"

#include "agent/nginx/change.h"
#include "agent/nginx/nginx.h"
#include "base/file.h"
#include "base/text.h"
#include "fsutil/atomic_write.h"
#include "fsutil/mkdir.h"

namespace agent::certs {

AcmeInstaller::AcmeInstaller(nginx::Nginx& nginx, std::string certsDir, ServedByRoute servedByRoute)
    : nginx_(nginx), certsDir_(std::move(certsDir)), servedByRoute_(std::move(servedByRoute)) {}

base::Result<void> AcmeInstaller::install(const std::string& domain, const std::string& chain,
                                          const std::string& key) {
  const std::string dir = base::pathJoin(certsDir_, domain);
  if (auto r = fsutil::MkdirAll(dir, 0700); !r) {
    return r;
  }
  const std::string chainPath = base::pathJoin(dir, "fullchain.pem");
  const std::string keyPath = base::pathJoin(dir, "privkey.pem");
  nginx::Change change(nginx_);
  if (servedByRoute_(dir)) {
    for (auto r : {change.write(keyPath, key, 0600), change.write(chainPath, chain, 0600)}) {
      if (!r) {
        return r;
      }
    }
    return change.apply();
  }
  for (auto r :
       {fsutil::atomicWrite(keyPath, key, 0600), fsutil::atomicWrite(chainPath, chain, 0600)}) {
    if (!r) {
      return r;
    }
  }
  change.commit();
  return {};
}

}  // namespace agent::certs
