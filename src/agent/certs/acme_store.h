#pragma once

#include <map>
#include <string>
#include <vector>

#include "agent/certs/acme_schedule.h"

// The state of ACME-managed certificates on disk, under stateDir/acme (files
// 0600, written with the agent's JSON writer): one record per domain under
// certs/, and the rate budgets in budgets.json.
namespace agent::certs {

// The events the rate budgets counted (HourlyBudget::events), kept across
// restarts so that a crash loop cannot hammer a CA.
struct AcmeBudgets {
  std::vector<Seconds> orders;
  std::map<std::string, std::vector<Seconds>> failedValidations;  // per name
};

class AcmeStore {
 public:
  explicit AcmeStore(std::string stateDir);

  // Every record that can be read; the others are logged and skipped.
  std::vector<AcmeRecord> load() const;
  // Replaces the domain's record; a failure is logged (the record in memory
  // stands, and the next save tries again).
  void save(const AcmeRecord& rec) const;
  // Removes the domain's record; absent already is success, a failure is
  // logged.
  void erase(const std::string& domain) const;

  // The budgets saved last; empty when none were (or they cannot be read,
  // which is logged).
  AcmeBudgets loadBudgets() const;
  // A failure is logged.
  void saveBudgets(const AcmeBudgets& budgets) const;

 private:
  std::string recordPath(const std::string& domain) const;

  const std::string stateDir_;
};

}  // namespace agent::certs
