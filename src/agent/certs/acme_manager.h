#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/certs/acme_install.h"
#include "agent/certs/acme_order.h"
#include "agent/certs/acme_schedule.h"
#include "agent/certs/acme_store.h"
#include "base/json.h"
#include "base/mutex.h"

// Certificates the agent obtains and renews itself from an ACME CA (HTTP-01
// answered by nginx): the managed records and the scheduler thread that
// orders, renews and backs off. The API is acme_api.h.
namespace agent {

namespace nginx {
class Nginx;
}

namespace certs {

class AcmeManager {
 public:
  using ServedByRoute = AcmeInstaller::ServedByRoute;

  // stateDir holds the account keys, the records and the challenge
  // directory; issued pairs go to certsDir/<domain>.
  AcmeManager(nginx::Nginx& nginx, AcmeSettings settings, std::string stateDir,
              std::string certsDir, ServedByRoute servedByRoute, ChallengeRoutes routes);
  ~AcmeManager();

  // Loads the records and starts the scheduler thread, which first takes
  // back what an order cut short by a stop or a kill left published.
  void start() EXCLUDES(mu_);
  // Stops the thread; an order in flight has its exchange with the CA cut
  // short, withdraws what it published and is kept for the next start.
  void stop() EXCLUDES(mu_);

  // A certificate asked for: its names (domain and alt names normalised,
  // without duplicates) and key type.
  struct Wish {
    std::string domain;
    std::vector<std::string> altNames;
    std::string keyType;
  };
  // The outcome of a wish: 200 when a valid certificate of the same names,
  // key type and directory stands, else 202 (an order is due, or already
  // running for the same wish); view is the record's recordView.
  struct Answer {
    int status = 202;
    base::Json view;
  };
  Answer want(const Wish& wish) EXCLUDES(mu_);
  // Ends management of domain (its files stay); false when it was not
  // managed.
  bool forget(const std::string& domain) EXCLUDES(mu_);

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
  // An order the scheduler takes up: the record as saved before it, and
  // whether it is a valid certificate's renewal (the CA's window asked
  // first).
  struct Turn {
    AcmeRecord record;
    bool scheduled = false;
  };

  void run() EXCLUDES(mu_);
  // One turn: waits for a record that is due, runs its order, keeps the
  // outcome. false once the manager stops.
  bool turn() EXCLUDES(mu_);
  // Waits until a record is due and the budgets allow an order, and marks
  // it started; nullopt once the manager stops, or when orders kept on disk
  // are to be checked (abandonOrphans).
  std::optional<Turn> nextDue() EXCLUDES(mu_);
  // The order of turn; whatever it throws becomes its failure.
  AcmeOrder::Outcome runOrder(const Turn& turn) EXCLUDES(mu_);
  // Gives up the orders in flight of domains no longer managed.
  void abandonOrphans() EXCLUDES(mu_);
  // Persists the budgets' events of the last hour.
  void saveBudgets(Seconds now) REQUIRES(mu_);

  const AcmeSettings settings_;
  AcmeStore store_;
  AcmeInstaller installer_;
  AcmeOrder order_;

  base::Mutex mu_;
  std::condition_variable_any wake_;
  std::map<std::string, AcmeRecord> records_ GUARDED_BY(mu_);
  std::string busy_ GUARDED_BY(mu_);  // the domain whose order runs
  HourlyBudget orders_ GUARDED_BY(mu_);
  std::map<std::string, HourlyBudget> failedValidations_ GUARDED_BY(mu_);
  // domain -> (obtained, failed)
  std::map<std::string, std::pair<uint64_t, uint64_t>> renewals_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  // False until the orders kept on disk were checked against the records
  // (at start, and after a domain stopped being managed).
  bool orphansChecked_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace certs

}  // namespace agent
