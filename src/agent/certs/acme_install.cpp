/*
 * Installs an issued key and chain under certsDir/domain through one nginx::Change. pairInUse,
 * asked before the writes, decides between a plain commit and a tested apply with reload. A failed
 * apply whose files stay in force is logged and counted as installed, while any other failure is
 * returned.
 */
#include "agent/certs/acme_install.h"

#include "agent/certs/cert_use.h"
#include "agent/nginx/change.h"
#include "agent/nginx/nginx.h"
#include "base/file.h"
#include "base/log.h"
#include "base/text.h"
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
  nginx::Change change(nginx_);
  change.countAs(nginx::ChangeKind::kCertificate);
  // Asked under the change lock and before the writes: the view of the
  // files in force, which no other change can alter meanwhile.
  const bool inUse = pairInUse(nginx_, dir, servedByRoute_);
  // Both writes run as the list is built, so the chain is written even when the key write failed.
  // The loop then returns the first failure.
  for (auto r : {change.write(base::pathJoin(dir, "privkey.pem"), key, 0600),
                 change.write(base::pathJoin(dir, "fullchain.pem"), chain, 0600)}) {
    if (!r) {
      return r;
    }
  }
  // No configuration names the pair, so nothing served changes and the files are committed without
  // a test or reload.
  if (!inUse) {
    change.commit();
    return {};
  }
  if (auto r = change.apply(); !r) {
    if (!change.inForce()) {
      return r;
    }
    base::logLine("ACME 证书 " + domain + " 已写入，nginx 下次启动时载入: " + r.error().message());
  }
  return {};
}

}  // namespace agent::certs
