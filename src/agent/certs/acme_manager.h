#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "agent/api/route.h"
#include "agent/certs/acme_schedule.h"
#include "base/json.h"
#include "base/mutex.h"

// Certificates the agent obtains and renews itself from an ACME CA (HTTP-01
// answered by nginx): the API to start and stop it, and the scheduler thread
// that orders, renews and backs off.
namespace acme {
class Client;
}

namespace agent {

namespace nginx {
class Nginx;
}

namespace certs {

struct AcmeSettings {
  std::string directoryUrl = "https://acme-v02.api.letsencrypt.org/directory";
  std::string contact;     // e-mail
  std::string caFile;      // extra trust anchors for the CA's HTTPS (PEM)
  std::string eabKeyId;    // external account binding
  std::string eabHmacKey;  // never logged, never in a reply
  std::string profile;
  int ordersPerHour = 100;           // per account (Let's Encrypt: 300 per 3 h)
  int failedValidationsPerHour = 5;  // per name
};

class AcmeManager {
 public:
  using ServedByRoute = std::function<bool(const std::string& certDir)>;
  using HasRoute = std::function<bool(const std::string& domain)>;

  // stateDir holds the account keys, the records and the challenge
  // directory; issued pairs go to certsDir/<domain>.
  AcmeManager(nginx::Nginx& nginx, AcmeSettings settings, std::string stateDir,
              std::string certsDir, ServedByRoute servedByRoute, HasRoute hasRoute);
  ~AcmeManager();

  // Loads the records and starts the scheduler thread.
  void start() EXCLUDES(mu_);
  // Stops the thread; an order in flight finishes its current exchange.
  void stop() EXCLUDES(mu_);

  api::RouteTable routes();
  api::Reply post(const api::Request& req) EXCLUDES(mu_);
  api::Reply remove(const api::Request& req) EXCLUDES(mu_);

  // The listing's view of a managed domain (recordView); nullopt when the
  // agent does not manage it.
  std::optional<base::Json> view(const std::string& domain) EXCLUDES(mu_);
  // Managed domains, for the listing of those not issued yet.
  std::vector<std::string> domains() EXCLUDES(mu_);
  // The certificates in their last 7 days with renewal failing
  // (expiryWarning), for the status report.
  std::vector<std::string> warnings() EXCLUDES(mu_);

  // For each managed domain: certificates obtained (first issue and
  // renewals) and orders that failed, since the agent started. A look at the
  // CA's renewal window that put an order off counts as neither; an order cut
  // short by the stop neither. A domain no longer managed drops out.
  struct Renewals {
    std::string domain;
    uint64_t renewed = 0;
    uint64_t failed = 0;
  };
  std::vector<Renewals> renewals() EXCLUDES(mu_);

 private:
  void run() EXCLUDES(mu_);
  // One order for rec (a copy); returns the record as it is afterwards.
  // scheduled: a valid certificate whose renewal time came, so the CA's
  // renewal window is asked first and may put the order off.
  AcmeRecord attempt(AcmeRecord rec, bool scheduled) EXCLUDES(mu_);
  Seconds renewalWindow(acme::Client& client, AcmeRecord* rec, Seconds now);
  base::Result<void> install(const std::string& domain, const std::string& chain,
                             const std::string& key);
  void save(const AcmeRecord& rec);
  std::string recordPath(const std::string& domain) const;

  nginx::Nginx& nginx_;
  const AcmeSettings settings_;
  const std::string stateDir_;
  const std::string certsDir_;
  const ServedByRoute servedByRoute_;
  const HasRoute hasRoute_;

  base::Mutex mu_;
  std::condition_variable_any wake_;
  std::map<std::string, AcmeRecord> records_ GUARDED_BY(mu_);
  std::string busy_ GUARDED_BY(mu_);  // the domain whose order runs
  HourlyBudget orders_ GUARDED_BY(mu_);
  std::map<std::string, HourlyBudget> failedValidations_ GUARDED_BY(mu_);
  // domain -> (obtained, failed)
  std::map<std::string, std::pair<uint64_t, uint64_t>> renewals_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace certs

}  // namespace agent
