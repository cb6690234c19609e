#pragma once

#include <string>
#include <vector>

#include "agent/certs/acme_schedule.h"

// The records of ACME-managed certificates on disk: one JSON file per domain
// under stateDir/acme/certs (0600).
namespace agent::certs {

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

 private:
  std::string recordPath(const std::string& domain) const;

  const std::string stateDir_;
};

}  // namespace agent::certs
