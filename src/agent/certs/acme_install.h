#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace agent {

namespace nginx {
class Nginx;
}

namespace certs {

// Puts an issued certificate in place under certsDir/<domain>
// (fullchain.pem and privkey.pem, 0600), as an upload does: both files in one
// nginx::Change, so neither is ever in place without the other.
class AcmeInstaller {
 public:
  // Whether a route serves files from the certificate directory it is given
  // (asked only when nginx's view of its configuration cannot be had).
  using ServedByRoute = std::function<bool(const std::string& certDir)>;

  AcmeInstaller(nginx::Nginx& nginx, std::string certsDir, ServedByRoute servedByRoute);

  // When any file of nginx's configuration names either file (a route, the
  // HTTPS front, a server written by hand: pairInUse) the change is tested
  // and nginx reloaded, so the new pair is served at once, and put back when
  // refused; otherwise the pair is written without a reload. A pair that
  // passed the test while no running master could be told stays and counts
  // as installed: nginx takes it up when it starts. Errors: the writes,
  // nginx's refusal.
  base::Result<void> install(const std::string& domain, const std::string& chain,
                             const std::string& key);

 private:
  nginx::Nginx& nginx_;
  const std::string certsDir_;
  const ServedByRoute servedByRoute_;
};

}  // namespace certs

}  // namespace agent
