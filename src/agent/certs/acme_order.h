#pragma once

#include <functional>
#include <optional>
#include <string>

#include "agent/certs/acme_schedule.h"
#include "base/error.h"

namespace acme {
class Client;
}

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

// One order of a managed certificate from start to install: the account, the
// CA's renewal window, the issuance with challenges served through nginx, and
// the install. Runs on the scheduler's thread, outside its lock.
class AcmeOrder {
 public:
  using HasRoute = std::function<bool(const std::string& domain)>;

  // cancelled: asked before every exchange; true ends the order (the agent
  // stopping).
  AcmeOrder(nginx::Nginx& nginx, const AcmeSettings& settings, std::string stateDir,
            std::string certsDir, AcmeInstaller& installer, HasRoute hasRoute,
            std::function<bool()> cancelled);

  // One order for rec; returns the record as it is afterwards: valid with
  // the new certificate's times, or the failure with its backoff.
  // scheduled: a valid certificate whose renewal time came, so the CA's
  // renewal window is asked first and may put the order off (the record
  // comes back valid with a later renewal time).
  AcmeRecord run(AcmeRecord rec, bool scheduled);
  // rec after a failed order (err), with its backoff: the CA's Retry-After
  // when longer. Logs it.
  AcmeRecord failed(AcmeRecord rec, const base::Error& err,
                    std::optional<std::chrono::seconds> retryAfter);

 private:
  Seconds renewalWindow(acme::Client& client, AcmeRecord* rec, Seconds now);

  nginx::Nginx& nginx_;
  const AcmeSettings& settings_;
  const std::string stateDir_;
  const std::string certsDir_;
  AcmeInstaller& installer_;
  const HasRoute hasRoute_;
  const std::function<bool()> cancelled_;
};

// A number in [0, 1) from the system's random source.
double jitter();

}  // namespace certs

}  // namespace agent
