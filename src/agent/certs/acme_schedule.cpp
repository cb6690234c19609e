/*
 * Serializes, shows and times managed certificate records. recordToJson and recordFromJson
 * round-trip a record through JSON, with times as epoch seconds. recordView builds the listing's
 * reply from the same fields. renewalTime, backoff and expiryWarning derive a record's renewal
 * time, retry delay and warning. HourlyBudget keeps the event times of the last hour and trims
 * them on each query.
 */
#include "agent/certs/acme_schedule.h"

#include <algorithm>

#include "base/timefmt.h"

namespace agent::certs {

namespace {

int64_t epoch(Seconds t) { return t.time_since_epoch().count(); }
Seconds fromEpoch(int64_t s) { return Seconds(std::chrono::seconds(s)); }

}  // namespace

// Domain first, then alt names in their order with duplicates dropped: domain a with alt names b,
// a, b gives a, b.
std::vector<std::string> AcmeRecord::names() const {
  std::vector<std::string> out{domain};
  for (const std::string& n : altNames) {
    if (std::find(out.begin(), out.end(), n) == out.end()) {
      out.push_back(n);
    }
  }
  return out;
}

base::SortedJson recordToJson(const AcmeRecord& r) {
  return base::SortedJson{{"domain", r.domain},
                          {"alt_names", r.altNames},
                          {"key_type", r.keyType},
                          {"directory", r.directory},
                          {"state", std::string(stateName(r.state()))},
                          {"not_after", epoch(r.notAfter)},
                          {"renew_after", epoch(r.renewAfter)},
                          {"last_attempt", epoch(r.lastAttempt)},
                          {"next_attempt", epoch(r.nextAttempt)},
                          {"last_error", r.lastError},
                          {"failures", r.failures},
                          {"replaces", r.replaces()}};
}

// A missing key or a wrong type throws inside the JSON parse and comes back as an invalid error;
// only "replaces" may be absent, and it then reads as empty.
base::Result<AcmeRecord> recordFromJson(std::string_view text) {
  try {
    auto j = base::SortedJson::parse(text);
    AcmeRecord r;
    r.domain = j.at("domain").get<std::string>();
    r.altNames = j.at("alt_names").get<std::vector<std::string>>();
    r.keyType = j.at("key_type").get<std::string>();
    r.directory = j.at("directory").get<std::string>();
    // A name this release does not know (a later one's) reads as pending:
    // an order is made at the next attempt.
    r.state_ = parseState(j.at("state").get<std::string>()).value_or(AcmeState::kPending);
    r.notAfter = fromEpoch(j.at("not_after").get<int64_t>());
    r.renewAfter = fromEpoch(j.at("renew_after").get<int64_t>());
    r.lastAttempt = fromEpoch(j.at("last_attempt").get<int64_t>());
    r.nextAttempt = fromEpoch(j.at("next_attempt").get<int64_t>());
    r.lastError = j.at("last_error").get<std::string>();
    r.failures = j.at("failures").get<int>();
    r.replaces_ = j.value("replaces", std::string());
    return r;
  } catch (const std::exception& e) {
    return base::fail(base::Error::invalid(std::string("ACME record: ") + e.what()));
  }
}

base::Json recordView(const AcmeRecord& r) {
  base::Json j = base::Json::object();
  j["source"] = "acme";
  j["state"] = std::string(stateName(r.state()));
  j["issuer_directory"] = r.directory;
  j["alt_names"] = r.altNames;
  j["key_type"] = r.keyType;
  for (auto [key, t] :
       {std::pair{"renew_after", r.renewAfter}, std::pair{"last_attempt", r.lastAttempt},
        std::pair{"next_attempt", r.nextAttempt}}) {
    // An epoch of zero is left out of the view.
    if (epoch(t) != 0) {
      j[key] = base::rfc3339(t);
    }
  }
  if (!r.lastError.empty()) {
    j["last_error"] = r.lastError;
  }
  return j;
}

std::optional<std::string> expiryWarning(const AcmeRecord& r, Seconds now) {
  // Warns only when renewal has failed, the certificate has not expired yet, and it has under 7
  // days left.
  if (r.failures == 0 || r.notAfter <= now || r.notAfter - now >= std::chrono::days(7)) {
    return std::nullopt;
  }
  return r.domain + " 的证书将于 " + base::rfc3339(r.notAfter) + " 过期，续期仍在失败";
}

Seconds renewalTime(Seconds issued, Seconds notAfter) {
  if (notAfter <= issued) {
    return issued;
  }
  // Issued at 0 with 90 days of lifetime, renewal comes at day 60.
  return issued + (notAfter - issued) * 2 / 3;
}

std::chrono::seconds backoff(int failures, double jitter,
                             std::optional<std::chrono::seconds> retryAfter) {
  constexpr std::chrono::seconds kFirst{60};
  constexpr std::chrono::seconds kCap{86400};
  std::chrono::seconds wait = kCap;
  // Doubles from 60 s: 1 failure gives 60 s, 5 give 960 s, 11 give 61440 s, and 12 or more take
  // the 86400 s cap, which also keeps the shift small.
  if (failures <= 1) {
    wait = kFirst;
  } else if (failures < 12) {
    wait = std::min(kCap, kFirst * (int64_t{1} << (failures - 1)));
  }
  // Jitter adds up to a quarter more: 960 s with jitter 0.5 becomes 1080 s.
  wait += std::chrono::seconds(
      static_cast<int64_t>(static_cast<double>(wait.count()) * std::clamp(jitter, 0.0, 1.0) / 4));
  // Retry-After replaces the wait only when longer, and it is capped at kRetryAfterCap.
  if (retryAfter && *retryAfter > wait) {
    wait = std::min(*retryAfter, kRetryAfterCap);
  }
  return wait;
}

Seconds HourlyBudget::nextAllowed(Seconds now) {
  while (!events_.empty() && events_.front() + std::chrono::hours(1) <= now) {
    events_.pop_front();
  }
  if (static_cast<int>(events_.size()) < limit_) {
    return now;
  }
  // With a limit of 3 and events at minutes 10, 20 and 30, the next one is allowed at minute 70.
  return events_[events_.size() - static_cast<size_t>(limit_)] + std::chrono::hours(1);
}

}  // namespace agent::certs
