#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/api/route.h"
#include "agent/nginx/dump.h"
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
// of a pair that nginx's configuration names (pairInUse) is also a change of
// nginx's configuration (nginx::Change). A domain whose certificate the agent
// obtains itself (ACME) takes no upload until its management ends (409).
class Certs {
 public:
  // Whether a route serves files from the certificate directory it is given
  // (asked only when nginx's view of its configuration cannot be had).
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

  // One stored certificate's expiry, for the metrics.
  struct Expiry {
    std::string domain;
    // Where it came from: "acme" (renewed by the agent) or "upload".
    std::string source;
    std::chrono::sys_seconds notAfter;
  };
  // The stored certificates that can be read, in domain order. The list is
  // kept while the directory holds the same domains, no upload came and at
  // most a minute passed (a chain replaced by hand shows within that); a
  // chain file is parsed again only when its stat changed.
  std::vector<Expiry> expiries() const EXCLUDES(expiryMu_);

 private:
  nginx::Nginx& nginx_;
  const std::string certsDir_;
  const ServedByRoute servedByRoute_;
  AcmeView acmeView_;
  AcmeDomains acmeDomains_;
  // Serialises uploads; taken before the change lock, never after it.
  base::Mutex mu_;
  // Uploads so far; a new one makes the kept list stale.
  std::atomic<uint64_t> uploads_{0};
  // Chain file path -> its stamp and expiry when last read, and the last
  // list (leaf lock).
  mutable base::Mutex expiryMu_;
  struct KeptList {
    nginx::Stamp dir;
    uint64_t uploads = 0;
    std::chrono::steady_clock::time_point at;
    std::vector<Expiry> list;
  };
  mutable std::optional<KeptList> kept_ GUARDED_BY(expiryMu_);
  mutable std::map<std::string,
                   std::pair<nginx::PathState, std::optional<std::chrono::sys_seconds>>>
      expiries_ GUARDED_BY(expiryMu_);
};

}  // namespace certs

}  // namespace agent
