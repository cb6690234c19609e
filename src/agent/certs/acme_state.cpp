#include "agent/certs/acme_state.h"

#include "agent/certs/acme_schedule.h"
#include "base/text.h"

namespace agent::certs {

namespace {

constexpr std::pair<AcmeState, std::string_view> kNames[] = {
    {AcmeState::kPending, "pending"},
    {AcmeState::kValid, "valid"},
    {AcmeState::kRenewing, "renewing"},
    {AcmeState::kFailed, "failed"},
};

// The state a record is in while no order succeeded: renewing while the
// certificate in place is still valid, else pending (never issued) or failed.
AcmeState withoutNew(const AcmeRecord& rec, Seconds now, bool failed) {
  if (rec.notAfter > now) {
    return AcmeState::kRenewing;
  }
  return failed ? AcmeState::kFailed : AcmeState::kPending;
}

}  // namespace

std::string_view stateName(AcmeState s) {
  for (const auto& [state, name] : kNames) {
    if (state == s) {
      return name;
    }
  }
  return "pending";
}

std::optional<AcmeState> parseState(std::string_view name) {
  for (const auto& [state, n] : kNames) {
    if (n == name) {
      return state;
    }
  }
  return std::nullopt;
}

void advance(AcmeRecord& rec, const AcmeEvent& event, Seconds now) {
  using namespace acme_event;
  if (const auto* e = std::get_if<Asked>(&event)) {
    rec.directory = e->directory;
    rec.state_ = withoutNew(rec, now, false);
    rec.nextAttempt = now;
    rec.failures = 0;
    rec.replaces_.clear();
  } else if (std::holds_alternative<Started>(event)) {
    rec.lastAttempt = now;
    // A renewal that starts afresh: only the window looked at now may name
    // the certificate it replaces.
    if (rec.state_ == AcmeState::kValid) {
      rec.state_ = AcmeState::kRenewing;
      rec.replaces_.clear();
    }
  } else if (const auto* e = std::get_if<Window>(&event)) {
    rec.renewAfter = e->renewAfter;
    rec.nextAttempt = e->nextAttempt;
    // Only an order that follows names it; a valid certificate's look at its
    // window orders nothing.
    if (rec.state_ != AcmeState::kValid) {
      rec.replaces_ = e->certId;
    }
  } else if (std::holds_alternative<PutOff>(event)) {
    rec.state_ = AcmeState::kValid;
    rec.replaces_.clear();
  } else if (const auto* e = std::get_if<Issued>(&event)) {
    rec.state_ = AcmeState::kValid;
    rec.failures = 0;
    rec.lastError.clear();
    rec.replaces_.clear();
    rec.notAfter = e->notAfter;
    rec.renewAfter = e->renewAfter;
    rec.nextAttempt = e->renewAfter;
    rec.directory = e->directory;
  } else if (const auto* e = std::get_if<Failed>(&event)) {
    rec.failures++;
    rec.lastError = base::validUtf8(e->error, kLastErrorLimit);
    rec.state_ = withoutNew(rec, now, true);
    rec.nextAttempt = e->nextAttempt;
    if (e->dropReplaces) {
      rec.replaces_.clear();
    }
  }
}

}  // namespace agent::certs
