#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/certs/acme_schedule.h"

// The state of ACME-managed certificates on disk, under stateDir/acme (files
// 0600, written with the agent's JSON writer): one record per domain under
// certs/, the order in flight per domain under orders/, and the rate budgets
// in budgets.json.
namespace agent::certs {

// The events the rate budgets counted (HourlyBudget::events), kept across
// restarts so that a crash loop cannot hammer a CA.
struct AcmeBudgets {
  std::vector<Seconds> orders;
  std::map<std::string, std::vector<Seconds>> failedValidations;  // per name
};

// An order in flight, kept from its placing until the certificate it brought
// is installed and recorded: a restart takes it up by its URL instead of
// placing another. keyPem is the certificate's key (the request is made from
// it again); chainPem the certificate once downloaded, so that an install
// that failed is tried again without a new order.
struct AcmeInFlight {
  std::string domain;
  std::vector<std::string> names;
  std::string keyType;
  std::string directory;
  std::string url;
  std::string keyPem;
  std::string chainPem;  // "" until downloaded
  Seconds placed{};
};

class AcmeStore {
 public:
  explicit AcmeStore(std::string stateDir);

  // Every record that can be read; the others are logged and skipped.
  std::vector<AcmeRecord> load() const;
  // Replaces the domain's record; false when that failed, which is logged
  // (the record in memory stands, and the next save tries again).
  bool save(const AcmeRecord& rec) const;
  // Removes the domain's record; absent already is success, a failure is
  // logged.
  void erase(const std::string& domain) const;

  // The domain's order in flight; nullopt when there is none (or it cannot
  // be read, which is logged).
  std::optional<AcmeInFlight> loadOrder(const std::string& domain) const;
  // false when the order could not be kept, which is logged.
  bool saveOrder(const AcmeInFlight& order) const;
  void eraseOrder(const std::string& domain) const;
  // The domains with an order in flight.
  std::vector<std::string> orderDomains() const;

  // The budgets saved last; empty when none were (or they cannot be read,
  // which is logged).
  AcmeBudgets loadBudgets() const;
  // A failure is logged.
  void saveBudgets(const AcmeBudgets& budgets) const;

 private:
  std::string recordPath(const std::string& domain) const;
  std::string orderPath(const std::string& domain) const;

  const std::string stateDir_;
};

}  // namespace agent::certs
