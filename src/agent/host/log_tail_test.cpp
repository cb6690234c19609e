/*
 * Checks tailFile's choice of lines, its truncated flag, its byte-limited cuts and its errors, and
 * checks that logTailReplyBody gives the same bytes as base::encodeJSON would for the same lines.
 * Each case writes a file into a temporary directory. It reads the file back through tailFile and
 * compares the result with rows built by the helpers. shown() is the link between the two halves:
 * it turns a tail into the strings a reply would show, cut mark included.
 */
#include "agent/host/log_tail.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "support/temp_dir.h"

namespace agent {
namespace {

// Every line ends in a line feed, so the file's final line feed is the kind tailFile ignores.
std::string numbered(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) {
    s += "line " + std::to_string(i) + "\n";
  }
  return s;
}

std::vector<std::string> numberedRows(int from, int to) {
  std::vector<std::string> v;
  for (int i = from; i <= to; ++i) {
    v.push_back("line " + std::to_string(i));
  }
  return v;
}

// The lines of a tail as a reply shows them: a cut line followed by "…".
std::vector<std::string> shown(const LogTail& tail) {
  // Appends the same "…" that logTailReplyBody writes after a cut line, so the expected rows are
  // plain strings.
  std::vector<std::string> v;
  for (const LogTail::Line& l : tail.lines()) {
    v.push_back(std::string(l.text) + (l.cut ? "…" : ""));
  }
  return v;
}

// n access-log lines.
std::string accessLines(int n) {
  // Each line holds four double quotes, and escaping turns each of them into two bytes.
  std::string s;
  for (int i = 0; i < n; ++i) {
    s += "203.0.113.7 - - [14/Mar/2025:09:30:15 +0000] \"GET /items?page=" + std::to_string(i) +
         " HTTP/1.1\" 200 5123 \"-\" \"Mozilla/5.0 (X11; Linux x86_64)\"\n";
  }
  return s;
}

// n copies of line, each ended by a line feed.
std::string repeated(int n, const std::string& line) {
  // A line of n escaping characters here can outgrow the room kept in front of the bytes read.
  std::string s;
  for (int i = 0; i < n; ++i) {
    s += line + "\n";
  }
  return s;
}

class TempDir : public support::TempDir {
 public:
  TempDir() : support::TempDir("log_tail_test") {}
  // A failed write is only recorded, and the path is still returned, so the case then fails at
  // tailFile.
  std::string write(const std::string& name, const std::string& content) {
    std::string p = sub(name);
    EXPECT_TRUE(support::writeFile(p, content, 0644)) << p;
    return p;
  }
};

TEST(TailFile, RowsAndTruncation) {
  TempDir dir;
  // 40,005 bytes, longer than the first 32,768-byte block, so this line's start is reached only by
  // a second read.
  const std::string longStart = "START" + std::string(40000, 'x');
  struct Case {
    const char* label;
    std::string content;
    int lines;
    std::vector<std::string> want;
    bool truncated;
  } cases[] = {
      {"10 lines, ask 20", numbered(1, 10), 20, numberedRows(1, 10), false},
      {"10 lines, ask 10", numbered(1, 10), 10, numberedRows(1, 10), false},
      {"10 lines, ask 5", numbered(1, 10), 5, numberedRows(6, 10), true},
      {"empty", "", 5, {}, false},
      {"only line feeds", "\n\n\n", 5, {}, false},
      {"trailing line feeds dropped", "a\nb\n\n\n", 5, {"a", "b"}, false},
      {"no final line feed", "a\nb", 1, {"b"}, true},
      {"carriage return stays", "a\r\nb\r\n", 5, {"a\r", "b\r"}, false},
      {"leading empty row counts", "\nx\n", 2, {"", "x"}, false},
      {"leading empty row dropped", "\nx\n", 1, {"x"}, true},
      {"inner empty row kept", "a\n\nb\n", 3, {"a", "", "b"}, false},
      {"many chunks", numbered(1, 100000), 2000, numberedRows(98001, 100000), true},
      {"whole file over several chunks", numbered(1, 9000), 2000, numberedRows(7001, 9000), true},
      // The chunk boundary falls inside the first wanted line and the file
      // ends in a blank line: the line must come back whole, not from the
      // boundary on.
      {"partial row never returned",
       longStart + "\nb\nc\n\n",
       3,
       {"START" + std::string(4091, 'x') + "…", "b", "c"},
       false},
      {"line feeds beyond a chunk at the end", "a\nb\n" + std::string(40000, '\n'), 1, {"b"}, true},
  };
  for (const auto& c : cases) {
    std::string p = dir.write("log", c.content);
    // maxLine is 4096 in every case: "START" plus 4,091 x's is the first 4,096 bytes of longStart.
    auto got = tailFile(p, c.lines, 4096);
    ASSERT_TRUE(got) << c.label << ": " << got.error().message();
    EXPECT_EQ(shown(*got), c.want) << c.label;
    EXPECT_EQ(got->truncated, c.truncated) << c.label;
  }
}

// Cuts count bytes, not characters: "é" is two bytes, so 3,000 of them make 6,000 bytes, and the
// cut at 4,096 keeps exactly 2,048 of them.
TEST(TailFile, LongLinesCutAtByteLimit) {
  TempDir dir;
  std::string e3000;
  for (int i = 0; i < 3000; ++i) {
    e3000 += "é";
  }
  std::string p = dir.write("log", std::string(5000, 'a') + "\nshort\n" + e3000 + "\n");
  auto got = tailFile(p, 10, 4096);
  ASSERT_TRUE(got);
  EXPECT_EQ(shown(*got), (std::vector<std::string>{std::string(4096, 'a') + "…", "short",
                                                   e3000.substr(0, 4096) + "…"}));
}

// The reply is written from the bytes read: it must be byte for byte what
// the agent's JSON writer makes of the same lines.
TEST(LogTailReplyBody, SameBytesAsTheJsonWriter) {
  TempDir dir;
  struct Case {
    const char* label;
    std::string content;
    int lines;
    size_t maxLine;
  } cases[] = {
      {"plain, truncated", numbered(1, 50), 20, 4096},
      {"characters JSON escapes", "<a href=\"x\">&amp;</a>\t\\ \x01\x1f\r\n\n\nlast", 5, 4096},
      {"line and paragraph separators", "a\u2028b\u2029c\n", 5, 4096},
      {"invalid UTF-8", "\xff\xfe ok \x80 \xc3\n\xed\xa0\x80\n", 5, 4096},
      {"cut inside a two-byte sequence", "xxé\n", 5, 3},
      {"cut inside a three-byte sequence", "x\u2028yy\n", 5, 2},
      {"cut on a sequence boundary", "éé\n", 5, 2},
      {"an ellipsis of its own, cut", "……\n", 5, 3},
      {"empty rows", "\n\na\n\n", 5, 4096},
      {"no lines", "", 5, 4096},
      // Written over the bytes read: lines whose escapes outgrow the room
      // in front go through the writer itself, after the ones that fit.
      {"access log lines", accessLines(3000), 2000, 4096},
      {"escapes beyond the room in front", numbered(1, 20) + repeated(200, std::string(100, '<')),
       220, 4096},
      {"long lines with escapes, cut", repeated(30, std::string(5000, '"')), 30, 4096},
  };
  for (const Case& c : cases) {
    const std::string p = dir.write("log", c.content);
    auto got = tailFile(p, c.lines, c.maxLine);
    ASSERT_TRUE(got) << c.label;
    base::Json j;
    j["checked_at"] = "2025-03-14T09:30:15Z";
    j["lines"] = base::Json::array();
    for (const std::string& l : shown(*got)) {
      j["lines"].push_back(l);
    }
    j["path"] = "/var/log/<nginx>/access.log";
    j["truncated"] = got->truncated;
    j["type"] = "access";
    EXPECT_EQ(
        logTailReplyBody("2025-03-14T09:30:15Z", *got, "/var/log/<nginx>/access.log", "access"),
        base::encodeJSON(j) + "\n")
        << c.label;
  }
}

// A directory opens read-only without error; the failure comes from pread, and it is reported with
// the path and kind kInternal.
TEST(TailFile, Errors) {
  TempDir dir;
  auto missing = tailFile(dir.path() + "/nope.log", 10, 4096);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().isNotFound());
  auto isDir = tailFile(dir.path(), 10, 4096);
  ASSERT_FALSE(isDir);
  EXPECT_EQ(isDir.error().kind(), base::ErrorKind::kInternal);
  EXPECT_NE(isDir.error().message().find(dir.path()), std::string::npos);
}

}  // namespace
}  // namespace agent
