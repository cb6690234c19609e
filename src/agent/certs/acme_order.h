#pragma once

#include <functional>
#include <optional>
#include <string>

#include "agent/certs/acme_challenges.h"
#include "agent/certs/acme_schedule.h"
#include "agent/certs/acme_store.h"
#include "base/error.h"
#include "base/mutex.h"

namespace fetch {
class Helper;
}

namespace acme {
class Client;
struct Order;
}  // namespace acme

namespace agent {

namespace nginx {
class Nginx;
}

namespace certs {

class AcmeInstaller;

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

// The text that starts last_error when the CA's validation of a name failed.
inline constexpr std::string_view kValidationFailed = "ACME validation of ";

// One order of a managed certificate from start to install: the account
// (registered once per directory, its contact kept up to date), the CA's
// renewal window, the order (kept under the state directory from its placing
// until its certificate is recorded, so a restart takes it up by its URL
// instead of placing another), the challenges served through nginx, the
// finalization once the order is ready, and the install. Runs on the
// scheduler's thread, outside its lock.
class AcmeOrder {
 public:
  // cancelled: asked before every exchange; true ends the order (the agent
  // stopping).
  AcmeOrder(nginx::Nginx& nginx, const AcmeSettings& settings, std::string stateDir,
            std::string certsDir, AcmeStore& store, AcmeInstaller& installer,
            ChallengeRoutes routes, std::function<bool()> cancelled);

  struct Outcome {
    AcmeRecord record;
    // A new order was asked of the CA, granted or not (what the orders
    // budget counts).
    bool placed = false;
    // A new certificate is installed: once the record is saved, the order
    // kept for it may go (finished()).
    bool issued = false;
  };
  // One order for rec; the record afterwards is valid with the new
  // certificate's times, or the failure with its backoff. scheduled: a valid
  // certificate whose renewal time came, so the CA's renewal window is asked
  // first and may put the order off (the record comes back valid with a
  // later renewal time).
  Outcome run(AcmeRecord rec, bool scheduled);
  // rec after a failed order (err), with its backoff: the CA's Retry-After
  // when longer. dropReplaces: the CA refused the certificate named in
  // "replaces". Logs it.
  AcmeRecord failed(AcmeRecord rec, const base::Error& err,
                    std::optional<std::chrono::seconds> retryAfter, bool dropReplaces = false);
  // The certificate of domain's order is installed and recorded: the order
  // kept for it goes.
  void finished(const std::string& domain);
  // Gives up domain's order in flight (no longer wanted): its authorisations
  // still pending are deactivated at the CA, then it is forgotten.
  void abandon(const std::string& domain);
  // For the stop: stop true ends the exchange with the CA under way at once,
  // and every later one, until it is called with false. Thread-safe.
  void stopExchanges(bool stop) EXCLUDES(helperMu_);
  // Takes back what an order cut short by a stop or a kill left published:
  // the challenge files and challenge-only servers. Call before any order
  // runs.
  void clearLeftovers();
  // The helper of the order under way (nullptr: none), for stopExchanges.
  void lend(fetch::Helper* helper) EXCLUDES(helperMu_);

 private:
  // A client whose exchanges go through helper.
  base::Result<acme::Client> client(fetch::Helper& helper);
  base::Result<void> ensureAccount(acme::Client& client);
  Seconds renewalWindow(acme::Client& client, AcmeRecord* rec, Seconds now);
  // Takes order from where it stands to its certificate chain.
  base::Result<std::string> drive(acme::Client& client, acme::Order order, const AcmeRecord& rec,
                                  const std::string& csr);
  void abandon(acme::Client& client, const AcmeInFlight& kept);

  nginx::Nginx& nginx_;
  const AcmeSettings& settings_;
  const std::string stateDir_;
  const std::string certsDir_;
  AcmeStore& store_;
  AcmeInstaller& installer_;
  const ChallengeRoutes routes_;
  const std::function<bool()> cancelled_;
  base::Mutex helperMu_;
  fetch::Helper* helper_ GUARDED_BY(helperMu_) = nullptr;
  bool stopExchanges_ GUARDED_BY(helperMu_) = false;
};

// A number in [0, 1) from the system's random source.
double jitter();

}  // namespace certs

}  // namespace agent
