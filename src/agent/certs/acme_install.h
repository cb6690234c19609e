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
// (fullchain.pem and privkey.pem, 0600), as an upload does.
class AcmeInstaller {
 public:
  // Whether a route serves files from the certificate directory it is given.
  using ServedByRoute = std::function<bool(const std::string& certDir)>;

  AcmeInstaller(nginx::Nginx& nginx, std::string certsDir, ServedByRoute servedByRoute);

  // A directory a route serves changes through nginx (tested, served at once,
  // put back when refused); any other is written directly. Errors: the
  // writes, nginx's refusal.
  base::Result<void> install(const std::string& domain, const std::string& chain,
                             const std::string& key);

 private:
  nginx::Nginx& nginx_;
  const std::string certsDir_;
  const ServedByRoute servedByRoute_;
};

}  // namespace certs

}  // namespace agent
