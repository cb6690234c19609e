/*
 * Checks the platform-independent CPU arithmetic and rounding, the Linux /proc parsers on captured
 * kernel text, and one live reading of this host. The parser tables pin the cases each parser
 * resolves to zero: a missing line or key, too few columns, a field that is not a number and a
 * zero tick rate. The live test needs a Linux host whose root file system can be measured.
 */
#include "sysinfo/stats.h"

#include <gtest/gtest.h>

namespace sysinfo {
namespace {

TEST(CPUPercent, Arithmetic) {
  struct Case {
    const char* label;
    CPUSample prev, cur;
    double want;
  } cases[] = {
      {"1000 ms more total, 250 more idle", {10000, 4000}, {11000, 4250}, 75},
      {"no previous sample", {0, 0}, {11000, 4250}, 0},
      {"idle went backwards counts as no idle", {10000, 4000}, {11000, 3000}, 100},
      {"total did not grow", {10000, 4000}, {10000, 4000}, 0},
      {"total went backwards", {10000, 4000}, {9000, 4000}, 0},
      {"all idle", {10000, 4000}, {11000, 5000}, 0},
      {"idle grew more than total", {10000, 4000}, {11000, 6000}, 0},
      {"one eighth busy", {800, 0}, {1600, 700}, 12.5},
  };
  // "one eighth busy": 800 ms more total with 700 more idle leaves 100 busy, 100 / 800 * 100 =
  // 12.5.
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(CPUPercent(c.prev, c.cur), c.want) << c.label;
  }
}

// The inputs straddle rounding boundaries: 0.04 falls to 0, 0.05 rises to 0.1 and 99.96 carries
// over into 100.
TEST(RoundTenth, HalvesAwayFromZero) {
  struct Case {
    double in, want;
  } cases[] = {{12.25, 12.3}, {0.04, 0}, {0.05, 0.1}, {75.0, 75}, {99.96, 100}, {33.333, 33.3}};
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(roundTenth(c.in), c.want) << c.in;
  }
}

TEST(ParseProcStat, CapturedText) {
  const char* kStat =
      "cpu  8540 7 2821 76668 307 11 55 18 400 3\n"
      "cpu0 4062 0 1152 38974 10 0 4 9 0 0\n"
      "intr 1 2 3\n";
  struct Case {
    const char* label;
    std::string text;
    long hz;
    // Idle is idle plus iowait, (76668 + 307) * 1000 / 100 = 769750; at 300 Hz, "cpu 1 0 0 2 0"
    // gives 3000 / 300 = 10 and 2000 / 300 = 6 after integer division.
    uint64_t total, idle;
  } cases[] = {
      // total leaves guest and guest_nice out: 8540+7+2821+76668+307+11+55+18.
      {"ten columns at 100 Hz", kStat, 100, 884270, 769750},
      {"300 Hz rounds each counter down", "cpu 1 0 0 2 0\n", 300, 10, 6},
      {"old kernel, four columns", "cpu 10 0 10 80\n", 100, 1000, 800},
      {"cpu line not first", "procs_running 1\ncpu 10 0 10 80 0 0 0 0\n", 100, 1000, 800},
      {"only per-cpu lines", "cpu0 1 2 3 4\n", 100, 0, 0},
      {"too few columns", "cpu 1 2 3\n", 100, 0, 0},
      {"not a number", "cpu 1 2 x 4\n", 100, 0, 0},
      {"empty", "", 100, 0, 0},
      {"no tick rate", kStat, 0, 0, 0},
  };
  for (const auto& c : cases) {
    CPUSample s = parseProcStat(c.text, c.hz);
    EXPECT_EQ(s.Total, c.total) << c.label;
    EXPECT_EQ(s.Idle, c.idle) << c.label;
  }
}

TEST(ParseMeminfo, CapturedText) {
  const char* kInfo =
      "MemTotal:       24683540 kB\n"
      "MemFree:        23718044 kB\n"
      "MemAvailable:   23816072 kB\n"
      "Buffers:           12440 kB\n";
  struct Case {
    const char* label;
    std::string text;
    // "available above total" yields used 0 rather than a wrapped unsigned difference.
    uint64_t total, used;
  } cases[] = {
      {"kernel text", kInfo, 24683540ull * 1024, (24683540ull - 23816072ull) * 1024},
      {"available above total", "MemTotal: 10 kB\nMemAvailable: 12 kB\n", 10240, 0},
      {"no MemAvailable", "MemTotal: 10 kB\nMemFree: 5 kB\n", 0, 0},
      {"no MemTotal", "MemAvailable: 5 kB\n", 0, 0},
      {"SwapTotal is not MemTotal", "SwapTotal: 10 kB\nMemAvailable: 5 kB\n", 0, 0},
      {"empty", "", 0, 0},
  };
  for (const auto& c : cases) {
    MemInfo m = parseMeminfo(c.text);
    EXPECT_EQ(m.TotalBytes, c.total) << c.label;
    EXPECT_EQ(m.UsedBytes, c.used) << c.label;
  }
}

TEST(ParseUptime, CapturedText) {
  struct Case {
    std::string text;
    // Only the text before the first "." is parsed, so "0.99" gives 0 and "x.5" gives 0 because
    // "x" is not a number.
    uint64_t want;
  } cases[] = {
      {"444.01 766.68\n", 444}, {"0.99 1.00\n", 0}, {"350735 1\n", 350735}, {"", 0}, {"x.5 1\n", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseUptime(c.text), c.want) << c.text;
  }
}

// The live reading fills every figure on a Linux host.
TEST(ReadPlatform, LiveHost) {
  // Read({}) passes no sample, so CPUPercent must be 0 while the returned sample is still filled
  // from /proc/stat.
  auto [first, sample] = Read({});
  EXPECT_EQ(first.CPUPercent, 0);
  EXPECT_GT(sample.Total, 0u);
  EXPECT_LE(sample.Idle, sample.Total);
  EXPECT_GT(first.MemTotalBytes, 0u);
  EXPECT_LE(first.MemUsedBytes, first.MemTotalBytes);
  EXPECT_GT(first.DiskTotalBytes, 0u);
  EXPECT_LE(first.DiskUsedBytes, first.DiskTotalBytes);
  EXPECT_GT(UptimeSeconds(), 0u);
  // statvfs fails on a missing path, and diskUsage then returns all zeros.
  EXPECT_EQ(diskUsage("/no/such/dir").TotalBytes, 0u);
}

}  // namespace
}  // namespace sysinfo
