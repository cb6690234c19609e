#include "agent/observe/audit_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/timefmt.h"
#include "support/temp_dir.h"

namespace agent::observe {
namespace {

using namespace std::chrono_literals;

std::string entryAt(int second, const std::string& tag) {
  return "{\"time\":\"2026-01-02T03:04:" + std::string(second < 10 ? "0" : "") +
         std::to_string(second) + "Z\",\"tag\":\"" + tag + "\"}";
}

std::vector<std::string> tags(const std::vector<base::Json>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    out.push_back(e["tag"].get<std::string>());
  }
  return out;
}

TEST(ParseRFC3339, Forms) {
  const base::SysTime t = base::fromTimespec(1767323045, 0);  // 2026-01-02T03:04:05Z
  struct Case {
    const char* label;
    const char* text;
    std::optional<base::SysTime> want;
  } cases[] = {
      {"utc", "2026-01-02T03:04:05Z", t},
      {"fraction", "2026-01-02T03:04:05.25Z", t + 250ms},
      {"offset", "2026-01-02T05:04:05+02:00", t},
      {"negative offset", "2026-01-02T02:04:05-01:00", t},
      {"no zone", "2026-01-02T03:04:05", std::nullopt},
      {"date only", "2026-01-02", std::nullopt},
      {"bad month", "2026-13-02T03:04:05Z", std::nullopt},
      {"empty fraction", "2026-01-02T03:04:05.Z", std::nullopt},
      {"trailing text", "2026-01-02T03:04:05Zx", std::nullopt},
      {"past what nanoseconds hold", "2999-01-01T00:00:00Z", base::SysTime::max()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseRFC3339(c.text), c.want) << c.label;
  }
}

TEST(LinesNewestFirst, SplitsAndKeepsTheFirstLineForTheBlockBefore) {
  std::string rest;
  auto lines = linesNewestFirst("tail of a\nb\n\nc\n", false, &rest);
  EXPECT_EQ(rest, "tail of a\n");
  EXPECT_EQ(lines, (std::vector<std::string_view>{"c", "b"}));
  lines = linesNewestFirst("a\nb\n", true, &rest);
  EXPECT_EQ(rest, "");
  EXPECT_EQ(lines, (std::vector<std::string_view>{"b", "a"}));
  EXPECT_EQ(wholeLines("a\nb\ntorn"), 4u);
  EXPECT_EQ(wholeLines("torn"), 0u);
}

TEST(AuditLog, TornLastLineIsSkippedAndTheNextEntryStartsOnItsOwnLine) {
  support::TempDir dir;
  const std::string path = dir / "audit.log";
  AuditLog log(path, 1 << 20);
  ASSERT_TRUE(log.append(entryAt(1, "one")));
  // A kill in the middle of a write leaves part of a line without its end.
  ASSERT_TRUE(support::writeFile(path, support::readFile(path) + "{\"time\":\"2026-01-0", 0600));
  EXPECT_EQ(tags(log.newest(std::nullopt, 10)), (std::vector<std::string>{"one"}));

  ASSERT_TRUE(log.append(entryAt(2, "two")));
  EXPECT_EQ(support::readFile(path),
            entryAt(1, "one") + "\n{\"time\":\"2026-01-0\n" + entryAt(2, "two") + "\n");
  EXPECT_EQ(tags(log.newest(std::nullopt, 10)), (std::vector<std::string>{"two", "one"}));
  EXPECT_EQ(support::fileMode(path), 0600u);
}

TEST(AuditLog, RotatesBySizeKeepsFiveFilesAndReadsAcrossThem) {
  support::TempDir dir;
  const std::string path = dir / "audit.log";
  const size_t lineBytes = entryAt(0, "e00").size() + 1;
  // Two entries fit in one file.
  AuditLog log(path, 2 * lineBytes);
  for (int i = 0; i < 14; ++i) {
    ASSERT_TRUE(log.append(entryAt(i, "e" + std::string(i < 10 ? "0" : "") + std::to_string(i))));
  }
  EXPECT_TRUE(support::fileExists(path + ".4"));
  EXPECT_FALSE(support::fileExists(path + ".5"));
  // Five files of two entries: the four oldest are gone.
  auto all = tags(log.newest(std::nullopt, 100));
  ASSERT_EQ(all.size(), 10u);
  EXPECT_EQ(all.front(), "e13");
  EXPECT_EQ(all.back(), "e04");
  EXPECT_EQ(tags(log.newest(std::nullopt, 3)), (std::vector<std::string>{"e13", "e12", "e11"}));
  // since stops at the first older entry, in whichever file it lies.
  EXPECT_EQ(tags(log.newest(parseRFC3339("2026-01-02T03:04:10Z"), 100)),
            (std::vector<std::string>{"e13", "e12", "e11", "e10"}));
}

TEST(AuditLog, LinesLongerThanOneReadBlockAreReadWhole) {
  support::TempDir dir;
  const std::string path = dir / "audit.log";
  AuditLog log(path, 1 << 22);
  const std::string big(200 * 1024, 'x');
  ASSERT_TRUE(log.append(entryAt(1, "small")));
  ASSERT_TRUE(log.append(entryAt(2, big)));
  ASSERT_TRUE(log.append(entryAt(3, "last")));
  auto got = tags(log.newest(std::nullopt, 10));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "last");
  EXPECT_EQ(got[1], big);
  EXPECT_EQ(got[2], "small");
  // A torn line longer than a block.
  ASSERT_TRUE(support::writeFile(path, support::readFile(path) + "{\"tag\":\"" + big, 0600));
  EXPECT_EQ(tags(log.newest(std::nullopt, 1)), (std::vector<std::string>{"last"}));
}

// A line of request rid at second; item >= 0 makes it that item's line.
std::string lineOf(int second, const std::string& rid, int item = -1) {
  std::string line = entryAt(second, item < 0 ? rid : rid + "." + std::to_string(item));
  line.pop_back();
  line += ",\"request_id\":\"" + rid + "\"";
  if (item >= 0) {
    line += ",\"batch_index\":" + std::to_string(item);
  }
  return line + "}";
}

// A batch's lines come out together, its request line first, however the
// limit and since fall; items without their request line are still listed.
TEST(AuditLog, BatchLinesStayWithTheirRequest) {
  support::TempDir dir;
  const std::string path = dir / "audit.log";
  AuditLog log(path, 1 << 20);
  ASSERT_TRUE(log.append(lineOf(1, "a")));
  // Items whose request line was lost (a file edited by hand).
  ASSERT_TRUE(log.append(std::vector<std::string>{lineOf(2, "lost", 0), lineOf(2, "lost", 1)}));
  ASSERT_TRUE(
      log.append(std::vector<std::string>{lineOf(3, "b"), lineOf(3, "b", 0), lineOf(3, "b", 1)}));
  ASSERT_TRUE(log.append(lineOf(4, "c")));
  ASSERT_TRUE(log.append(std::vector<std::string>{lineOf(5, "d"), lineOf(5, "d", 0)}));
  // A kill in the middle of a batch's write: its last item is torn.
  ASSERT_TRUE(log.append(std::vector<std::string>{lineOf(6, "e"), lineOf(6, "e", 0)}));
  ASSERT_TRUE(
      support::writeFile(path, support::readFile(path) + lineOf(6, "e", 1).substr(0, 20), 0600));

  struct Case {
    const char* label;
    std::optional<base::SysTime> since;
    size_t limit;
    std::vector<std::string> want;
  } cases[] = {
      {"everything",
       std::nullopt,
       100,
       {"e", "e.0", "d", "d.0", "c", "b", "b.0", "b.1", "lost.0", "lost.1", "a"}},
      {"a limit of one takes a whole batch", std::nullopt, 1, {"e", "e.0"}},
      {"a limit met inside a batch is exceeded", std::nullopt, 4, {"e", "e.0", "d", "d.0"}},
      {"a limit reached before a batch leaves it out",
       std::nullopt,
       5,
       {"e", "e.0", "d", "d.0", "c"}},
      {"since",
       parseRFC3339("2026-01-02T03:04:03Z"),
       100,
       {"e", "e.0", "d", "d.0", "c", "b", "b.0", "b.1"}},
      {"items without their line, up to since",
       parseRFC3339("2026-01-02T03:04:02Z"),
       9,
       {"e", "e.0", "d", "d.0", "c", "b", "b.0", "b.1", "lost.0", "lost.1"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tags(log.newest(c.since, c.limit)), c.want) << c.label;
  }
}

}  // namespace
}  // namespace agent::observe
