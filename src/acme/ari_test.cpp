#include "acme/ari.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/tls.h"

namespace acme {
namespace {

using std::chrono::seconds;
using std::chrono::sys_seconds;

// The identifier is computed from certificates made by the openssl command
// with a chosen serial and authority key id; the first row is RFC 9773's own
// example (its serial 0x87654321 needs a leading zero octet in DER).
TEST(RenewalCertId, FromTheAuthorityKeyIdAndSerial) {
  support::TempDir tmp;
  support::makeKey(tmp.sub("k.pem"), support::KeyForm::kECPKCS8);
  const struct {
    const char* label;
    std::string serial;
    std::string want;
  } cases[] = {
      {"high bit set", "0x87654321", "aYhba4dGQEHhs3uEe6CuLN4ByNQ.AIdlQyE"},
      {"small", "0x1234", "aYhba4dGQEHhs3uEe6CuLN4ByNQ.EjQ"},
  };
  for (const auto& c : cases) {
    support::openssl({"req", "-x509", "-new", "-key", tmp.sub("k.pem"), "-subj", "/CN=ari.test",
                      "-days", "1", "-set_serial", c.serial, "-addext",
                      "subjectKeyIdentifier=69:88:5B:6B:87:46:40:41:E1:B3:7B:84:7B:A0:AE:2C:DE:"
                      "01:C8:D4",
                      "-addext", "authorityKeyIdentifier=keyid:always", "-out", tmp.sub("c.pem")});
    auto id = renewalCertId(support::readFile(tmp.sub("c.pem")));
    ASSERT_TRUE(id) << c.label << ": " << id.error().message();
    EXPECT_EQ(*id, c.want) << c.label;
  }
  EXPECT_FALSE(renewalCertId("not a certificate"));
}

TEST(RenewalInfo, WindowParsedAndPicked) {
  auto w = parseRenewalInfo(
      R"({"suggestedWindow":{"start":"2025-01-02T04:00:00Z","end":"2025-01-03T04:00:00.5+00:00"},)"
      R"("explanationURL":"https://ca/why"})");
  ASSERT_TRUE(w) << w.error().message();
  const sys_seconds start{seconds(1735790400)};  // 2025-01-02T04:00:00Z
  EXPECT_EQ(w->start, start);
  EXPECT_EQ(w->end, start + std::chrono::days(1));
  for (const char* bad :
       {R"({})", R"({"suggestedWindow":{"start":"2025-01-02","end":"2025-01-03T04:00:00Z"}})",
        R"({"suggestedWindow":{"start":"2025-01-03T04:00:00Z","end":"2025-01-02T04:00:00Z"}})",
        "not json"}) {
    EXPECT_FALSE(parseRenewalInfo(bad)) << bad;
  }

  const RenewalWindow day{start, start + std::chrono::days(1)};
  const struct {
    const char* label;
    sys_seconds now;
    double jitter;
    sys_seconds want;
  } picks[] = {
      {"ahead, start", start - std::chrono::hours(5), 0.0, start},
      {"ahead, middle", start - std::chrono::hours(5), 0.5, start + std::chrono::hours(12)},
      {"open: only what is left", start + std::chrono::hours(12), 0.5,
       start + std::chrono::hours(18)},
      {"closed: at once", start + std::chrono::days(2), 0.9, start + std::chrono::days(2)},
  };
  for (const auto& p : picks) {
    EXPECT_EQ(renewalPick(day, p.now, p.jitter), p.want) << p.label;
  }
}

// RFC 9773 4.3.2: a Retry-After of zero must not make a client ask again at
// once, forever; one of years must not put the next look beyond a day.
TEST(RenewalInfoRecheck, RetryAfterWithinAMinuteAndADay) {
  using std::chrono::seconds;
  const struct {
    const char* label;
    std::optional<seconds> retryAfter;
    seconds want;
  } cases[] = {
      {"none asked", std::nullopt, seconds(6 * 3600)},
      {"zero", seconds(0), seconds(60)},
      {"as asked", seconds(7200), seconds(7200)},
      {"years", seconds(10LL * 366 * 86400), seconds(86400)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(renewalInfoRecheck(c.retryAfter), c.want) << c.label;
  }
}

}  // namespace
}  // namespace acme
