#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

// The life of a managed certificate: its state and the events that move it.
// advance() is the one place that changes a record's state and the one place
// that sets or drops the identifier its renewal names in "replaces".
namespace agent::certs {

using Seconds = std::chrono::sys_seconds;

enum class AcmeState {
  kPending,   // no certificate yet; an order is due at nextAttempt
  kValid,     // in place; the renewal comes at renewAfter
  kRenewing,  // in place and still valid, a new one on its way (or failing)
  kFailed,    // none valid in place, the last order failed
};

// "pending", "valid", "renewing", "failed": the names records and replies use.
std::string_view stateName(AcmeState s);
// The state a name stands for; nullopt for any other text.
std::optional<AcmeState> parseState(std::string_view name);

struct AcmeRecord;

// What last_error keeps of a failure's text, in bytes.
inline constexpr size_t kLastErrorLimit = 1024;

namespace acme_event {

// Asked for through the API (other names, key type or directory, or none
// valid in place), or found issued by another directory than the one
// configured: a new order from directory is due at once, the failures
// forgotten.
struct Asked {
  std::string directory;
};
// The scheduler takes the record up: a valid certificate's renewal time
// came, or an order is due.
struct Started {};
// The renewal window of the certificate in place: when to renew and when to
// look again. certId: the identifier the CA answered renewalInfo for, which
// an order that follows names in "replaces"; "" when the CA gave no answer.
struct Window {
  Seconds renewAfter;
  Seconds nextAttempt;
  std::string certId;
};
// The window puts the renewal off: the certificate stays valid.
struct PutOff {};
// A new certificate from directory is in place.
struct Issued {
  Seconds notAfter;
  Seconds renewAfter;
  std::string directory;
};
// The order failed with error (kept as last_error: valid UTF-8, at most
// kLastErrorLimit bytes); the next one comes at nextAttempt.
// dropReplaces: the CA refused the identifier sent in "replaces" (it was
// replaced already, or it does not know it), so later orders go without.
struct Failed {
  std::string error;
  Seconds nextAttempt;
  bool dropReplaces = false;
};

}  // namespace acme_event

using AcmeEvent = std::variant<acme_event::Asked, acme_event::Started, acme_event::Window,
                               acme_event::PutOff, acme_event::Issued, acme_event::Failed>;

// Moves rec by event at now.
void advance(AcmeRecord& rec, const AcmeEvent& event, Seconds now);

}  // namespace agent::certs
