#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "agent/certs/acme_state.h"
#include "base/error.h"
#include "base/json.h"

// The bookkeeping of ACME-managed certificates, kept pure so it can be tested
// without a CA: the record persisted per domain, when to renew, how long to
// back off, and the budgets that keep the agent under the CA's rate limits.
namespace agent::certs {

using Clock = std::chrono::system_clock;

// One managed certificate, persisted as JSON under the state directory.
struct AcmeRecord {
  std::string domain;
  std::vector<std::string> altNames;
  std::string keyType = "ec256";
  std::string directory;  // the directory URL that issued (or is to issue) it
  Seconds notAfter{};
  Seconds renewAfter{};
  Seconds lastAttempt{};
  Seconds nextAttempt{};
  std::string lastError;
  int failures = 0;  // consecutive

  // domain first, then the alternative names.
  std::vector<std::string> names() const;

  AcmeState state() const { return state_; }
  // The ARI identifier of the certificate a renewal replaces, sent with its
  // orders; "" when the order is not such a renewal.
  const std::string& replaces() const { return replaces_; }

 private:
  // Moved by advance() alone (and read back by recordFromJson).
  friend void advance(AcmeRecord& rec, const AcmeEvent& event, Seconds now);
  friend base::Result<AcmeRecord> recordFromJson(std::string_view text);
  AcmeState state_ = AcmeState::kPending;
  std::string replaces_;
};

base::SortedJson recordToJson(const AcmeRecord& r);
// Errors: kInvalid when text is not a record.
base::Result<AcmeRecord> recordFromJson(std::string_view text);

// The record as the API shows it: "source", "state", "issuer_directory",
// "renew_after", "last_attempt", "next_attempt" (RFC 3339, absent when
// unset), "last_error" (absent when none), plus "alt_names" and "key_type".
base::Json recordView(const AcmeRecord& r);

// The warning for a certificate inside its last 7 days whose renewal keeps
// failing; nothing for any other.
std::optional<std::string> expiryWarning(const AcmeRecord& r, Seconds now);

// Two thirds into the lifetime from issued to notAfter.
Seconds renewalTime(Seconds issued, Seconds notAfter);

// The longest a CA's Retry-After after a failure holds the next order back.
inline constexpr std::chrono::seconds kRetryAfterCap{7 * 86400};

// The wait after the n-th consecutive failure (n >= 1): one minute doubling,
// at most a day, stretched by jitter in [0, 1) by up to a quarter so that
// certificates failing together do not retry together. A CA's Retry-After
// that is longer wins, up to kRetryAfterCap.
std::chrono::seconds backoff(int failures, double jitter,
                             std::optional<std::chrono::seconds> retryAfter);

// Events in a sliding hour: at most limit of them.
class HourlyBudget {
 public:
  explicit HourlyBudget(int limit) : limit_(limit) {}
  // The events spent, oldest first (some may have left the hour).
  std::vector<Seconds> events() const { return {events_.begin(), events_.end()}; }
  // Takes up events spent before (a restart): those of the last hour count.
  void restore(const std::vector<Seconds>& events) { events_.assign(events.begin(), events.end()); }
  // When the next event is allowed: now, or when the oldest leaves the hour.
  Seconds nextAllowed(Seconds now);
  void spend(Seconds now) { events_.push_back(now); }
  // Takes back the last event spent (one that came to nothing).
  void refund() {
    if (!events_.empty()) {
      events_.pop_back();
    }
  }

 private:
  int limit_;
  std::deque<Seconds> events_;
};

}  // namespace agent::certs
