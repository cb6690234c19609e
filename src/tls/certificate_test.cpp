#include "tls/certificate.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "support/temp_dir.h"
#include "support/tls.h"

namespace tls {
namespace {

using namespace std::chrono;
using support::CertFiles;
using support::KeyForm;
using support::makeCert;
using support::TempDir;
using support::writeFile;

TEST(DecodePEMBlocks, FindsWellFormedBlocks) {
  // "aGVsbG8=" is "hello", "d29ybGQ=" is "world".
  struct Case {
    const char* label;
    std::string text;
    std::vector<std::pair<std::string, std::string>> want;  // type, bytes
  } cases[] = {
      {"one block", "-----BEGIN A-----\naGVsbG8=\n-----END A-----\n", {{"A", "hello"}}},
      {"junk around, CRLF, no final line end",
       "junk\r\n-----BEGIN A-----\r\naGVs\r\nbG8=\r\n-----END A-----",
       {{"A", "hello"}}},
      {"headers skipped",
       "-----BEGIN A-----\nProc-Type: 4,ENCRYPTED\n\naGVsbG8=\n-----END A-----\n",
       {{"A", "hello"}}},
      {"two blocks in order",
       "-----BEGIN PRIVATE KEY-----\nd29ybGQ=\n-----END PRIVATE KEY-----\n"
       "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n",
       {{"PRIVATE KEY", "world"}, {"CERTIFICATE", "hello"}}},
      {"bad base64 skipped",
       "-----BEGIN A-----\n!!!!\n-----END A-----\n-----BEGIN B-----\nd29ybGQ=\n-----END B-----\n",
       {{"B", "world"}}},
      {"mismatched end skipped",
       "-----BEGIN A-----\naGVsbG8=\n-----END B-----\n-----BEGIN C-----\nd29ybGQ=\n-----END "
       "C-----\n",
       {{"C", "world"}}},
      {"begin not at line start", "x -----BEGIN A-----\naGVsbG8=\n-----END A-----\n", {}},
      {"no end line", "-----BEGIN A-----\naGVsbG8=\n", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> got;
    for (const PEMBlock& b : decodePEMBlocks(c.text)) {
      got.emplace_back(b.type, b.bytes);
    }
    EXPECT_EQ(got, c.want) << c.label;
    auto first = firstPEMBlock(c.text);
    EXPECT_EQ(first.has_value(), !c.want.empty()) << c.label;
    if (first && !c.want.empty()) {
      EXPECT_EQ(first->type, c.want[0].first) << c.label;
    }
  }
}

TEST(DaysLeft, TruncatesTowardZero) {
  const sys_seconds expiry = sys_days(2030y / 6 / 15);
  struct Case {
    const char* label;
    base::SysTime now;
    int64_t want;
  } cases[] = {
      {"10 days 23 hours left", expiry - days(10) - hours(23), 10},
      {"exactly one day", expiry - days(1), 1},
      {"one day less a nanosecond", expiry - days(1) + nanoseconds(1), 0},
      {"12 hours left", expiry - hours(12), 0},
      {"expired 12 hours ago", expiry + hours(12), 0},
      {"expired 36 hours ago", expiry + hours(36), -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(daysLeft(expiry, c.now), c.want) << c.label;
  }
  // Year 9999 lies beyond a nanosecond clock's range and must not overflow.
  const base::SysTime now = sys_days(2026y / 1 / 1);
  EXPECT_EQ(daysLeft(sys_days(9999y / 12 / 31), now),
            (sys_days(9999y / 12 / 31) - sys_days(2026y / 1 / 1)).count());
}

TEST(FormatExpiry, UTCWithSecondsAndZ) {
  EXPECT_EQ(formatExpiry(sys_days(2026y / 9 / 30) + 23h + 59min + 59s), "2026-09-30T23:59:59Z");
  EXPECT_EQ(formatExpiry(sys_days(9999y / 12 / 31) + 23h + 59min + 59s), "9999-12-31T23:59:59Z");
  EXPECT_EQ(formatExpiry(sys_seconds{}), "1970-01-01T00:00:00Z");
}

TEST(ReadCertificateNotAfter, MatchesOpenSSL) {
  TempDir tmp;
  CertFiles f = makeCert(tmp.path(), "a.example", 80, KeyForm::kECSEC1);
  auto got = readCertificateNotAfter(f.certPath);
  ASSERT_TRUE(got) << got.error().message();
  // "notAfter=2027-03-06 06:24:22Z"
  std::string end =
      support::openssl({"x509", "-in", f.certPath, "-noout", "-enddate", "-dateopt", "iso_8601"});
  std::string want(base::trimSpace(std::string_view(end).substr(end.find('=') + 1)));
  want[10] = 'T';
  EXPECT_EQ(formatExpiry(*got), want);
  EXPECT_EQ(daysLeft(*got, system_clock::now()), 79);

  // A chain counts by its first block only.
  writeFile(tmp.sub("chain.pem"), f.cert + makeCert(tmp.path(), "b", 5).cert);
  auto chain = readCertificateNotAfter(tmp.sub("chain.pem"));
  ASSERT_TRUE(chain);
  EXPECT_EQ(*chain, *got);
}

TEST(ReadCertificateNotAfter, Failures) {
  TempDir tmp;
  CertFiles f = makeCert(tmp.path(), "a.example", 30);
  writeFile(tmp.sub("text.pem"), "not a certificate");
  writeFile(tmp.sub("keyfirst.pem"), f.key + f.cert);

  auto missing = readCertificateNotAfter(tmp.sub("none.pem"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().isNotFound());
  EXPECT_EQ(missing.error().message(),
            "open " + tmp.sub("none.pem") + ": no such file or directory");

  auto text = readCertificateNotAfter(tmp.sub("text.pem"));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "不是有效的 PEM 证书");

  auto keyFirst = readCertificateNotAfter(tmp.sub("keyfirst.pem"));
  ASSERT_FALSE(keyFirst);
  EXPECT_TRUE(base::startsWith(keyFirst.error().message(), "x509: ")) << keyFirst.error().message();
  EXPECT_FALSE(base::contains(keyFirst.error().message(), "PRIVATE")) << "no key material";
}

}  // namespace
}  // namespace tls
