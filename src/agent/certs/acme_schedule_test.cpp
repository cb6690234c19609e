/*
 * Tests the pure scheduling helpers against fixed times, so no CA or clock is involved: backoff's
 * doubling, cap, jitter and Retry-After, the two-thirds renewal point, the last-week expiry
 * warning, the sliding-hour budget, and the JSON round trip of a record moved through advance().
 * Each table case carries a label that is printed when its expectation fails.
 */
#include "agent/certs/acme_schedule.h"

#include <gtest/gtest.h>

namespace agent::certs {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// The base wait is 60 s doubled per failure, 60·2^(n−1): the eleventh failure gives 60·1024 =
// 61440 s and the twelfth 122880 s, which the one-day cap cuts to 86400. Jitter 0.5 stretches by
// 0.5/4, so 60 × 1.125 = 67.5, expected as 67 s.
TEST(AcmeBackoff, DoublesFromAMinuteToADayWithJitterAndRetryAfter) {
  const struct {
    const char* label;
    int failures;
    double jitter;
    std::optional<seconds> retryAfter;
    seconds want;
  } cases[] = {
      {"first", 1, 0, std::nullopt, seconds(60)},
      {"second", 2, 0, std::nullopt, seconds(120)},
      {"fifth", 5, 0, std::nullopt, seconds(960)},
      {"eleventh, below the cap", 11, 0, std::nullopt, seconds(61440)},
      {"capped", 12, 0, std::nullopt, seconds(86400)},
      {"far past the cap", 400, 0, std::nullopt, seconds(86400)},
      {"jitter adds up to a quarter", 1, 0.5, std::nullopt, seconds(67)},
      {"longer Retry-After wins", 1, 0, seconds(3600), seconds(3600)},
      {"shorter Retry-After does not", 3, 0, seconds(10), seconds(240)},
      {"Retry-After of years is capped at a week", 1, 0, seconds(10LL * 366 * 86400),
       seconds(7 * 86400)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(backoff(c.failures, c.jitter, c.retryAfter), c.want) << c.label;
  }
}

TEST(AcmeRenewal, TwoThirdsOfTheLifetime) {
  const Seconds issued{seconds(1000000)};
  // A 90-day lifetime renews after 60 days, and a notAfter before issued yields issued itself
  // rather than a time before it.
  EXPECT_EQ(renewalTime(issued, issued + hours(90 * 24)), issued + hours(60 * 24));
  EXPECT_EQ(renewalTime(issued, issued - hours(1)), issued);
}

TEST(AcmeRenewal, WarnedInTheLastWeekOnlyWhileRenewalFails) {
  const Seconds now{seconds(1800000000)};
  const struct {
    const char* label;
    Seconds notAfter;
    int failures;
    bool warned;
  } cases[] = {
      {"six days left, failing", now + hours(6 * 24), 2, true},
      {"six days left, not failing", now + hours(6 * 24), 0, false},
      {"eight days left, failing", now + hours(8 * 24), 2, false},
      {"expired, failing", now - hours(1), 2, false},
  };
  for (const auto& c : cases) {
    AcmeRecord r;
    r.domain = "shop.example";
    r.notAfter = c.notAfter;
    r.failures = c.failures;
    auto w = expiryWarning(r, now);
    EXPECT_EQ(w.has_value(), c.warned) << c.label;
    if (w) {
      EXPECT_EQ(*w, "shop.example 的证书将于 2027-01-21T08:00:00Z 过期，续期仍在失败") << c.label;
    }
  }
}

TEST(AcmeBudget, SlidingHour) {
  HourlyBudget b(2);
  const Seconds t0{seconds(5000)};
  EXPECT_EQ(b.nextAllowed(t0), t0);
  b.spend(t0);
  b.spend(t0 + seconds(10));
  // With the limit of two spent at t0 and t0+10s, a third event waits until the oldest leaves the
  // hour at t0+1h; at exactly that instant it is already allowed.
  EXPECT_EQ(b.nextAllowed(t0 + seconds(20)), t0 + hours(1));
  EXPECT_EQ(b.nextAllowed(t0 + hours(1)), t0 + hours(1));
}

TEST(AcmeRecord, RoundTripsAndRefusesOtherText) {
  AcmeRecord r;
  r.domain = "shop.example";
  r.altNames = {"www.shop.example", "shop.example"};
  r.notAfter = Seconds{seconds(1800000000)};
  const Seconds now = r.notAfter - hours(24);
  // The record starts pending with a certificate valid for one more day, so Started leaves the
  // state alone and the Window's certId becomes replaces; each Failed then counts one failure and,
  // the certificate still valid, sets kRenewing.
  advance(r, acme_event::Started{}, now);
  advance(r, acme_event::Window{now, now, "aYhba4dGQEHhs3uEe6CuLN4ByNQ.AIdlQyE"}, now);
  advance(r, acme_event::Failed{"urn:ietf:params:acme:error:unauthorized: 404", now}, now);
  advance(r, acme_event::Failed{"urn:ietf:params:acme:error:unauthorized: 404", now}, now);
  advance(r, acme_event::Failed{"urn:ietf:params:acme:error:unauthorized: 404", now}, now);
  auto back = recordFromJson(recordToJson(r).dump()).value();
  EXPECT_EQ(recordToJson(back), recordToJson(r));
  EXPECT_EQ(back.state(), AcmeState::kRenewing);
  EXPECT_EQ(back.failures, 3);
  EXPECT_EQ(back.replaces(), "aYhba4dGQEHhs3uEe6CuLN4ByNQ.AIdlQyE");
  // The alternative name that repeats the domain appears only once in names().
  EXPECT_EQ(back.names(), (std::vector<std::string>{"shop.example", "www.shop.example"}));
  EXPECT_FALSE(recordFromJson("{}").has_value());
  EXPECT_FALSE(recordFromJson("nope").has_value());
  base::Json view = recordView(r);
  EXPECT_EQ(view["state"], "renewing");
  EXPECT_EQ(view["last_error"], r.lastError);
  EXPECT_TRUE(view.contains("last_attempt"));
}

}  // namespace
}  // namespace agent::certs
