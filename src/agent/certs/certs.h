#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/api/route.h"
#include "base/json.h"
#include "base/mutex.h"

// Stored certificates: the upload and the listing with each one's expiry.
namespace agent {

namespace nginx {
class Nginx;
}

namespace certs {

// The certificate store: one directory per domain under certsDir, holding
// fullchain.pem and privkey.pem. Its own lock serialises uploads; an upload
// into a directory that a route serves is also a change of nginx's
// configuration (nginx::Change).
class Certs {
 public:
  // Whether a route serves files from the certificate directory it is given.
  using ServedByRoute = std::function<bool(const std::string& certDir)>;

  Certs(nginx::Nginx& nginx, std::string certsDir, ServedByRoute servedByRoute);

  // What the listing adds for certificates the agent obtains itself (ACME):
  // the keys of a managed domain (nullopt: an upload), and the managed
  // domains, listed even before their first certificate. Set once, before
  // the API serves.
  using AcmeView = std::function<std::optional<base::Json>(const std::string& domain)>;
  using AcmeDomains = std::function<std::vector<std::string>()>;
  void setAcmeViews(AcmeView view, AcmeDomains domains);

  api::RouteTable routes();

  api::Reply put(const api::Request& req) EXCLUDES(mu_);
  api::Reply list(const api::Request& req);

 private:
  nginx::Nginx& nginx_;
  const std::string certsDir_;
  const ServedByRoute servedByRoute_;
  AcmeView acmeView_;
  AcmeDomains acmeDomains_;
  // Serialises uploads; taken before the change lock, never after it.
  base::Mutex mu_;
};

}  // namespace certs

}  // namespace agent
