/*
 * Tests for the drift helpers: fileKind classifies paths by directory and name, the written record
 * survives an encode and decode round trip while malformed text is rejected, and compareFile
 * checks stat before hashing. The tests share no state.
 */
#include "agent/observe/drift.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <functional>

#include "base/crypto.h"
#include "base/text.h"
#include "support/temp_dir.h"

namespace agent::observe {
namespace {

// The sub/ case shows that a route-like name one level below confDir falls to "other", so a route
// file has to sit directly in the directory.
TEST(FileKind, ByPlace) {
  const ManagedDirs dirs{.confDir = "/etc/nginx/conf.d",
                         .stateDir = "/var/lib/zentrop-agent",
                         .tlsDir = "/etc/zentrop-agent/tls",
                         .certsDir = "/var/lib/zentrop-agent/certs"};
  struct Case {
    const char* path;
    const char* kind;
  } cases[] = {
      {"/etc/nginx/conf.d/zentrop-a.example.conf", "route"},
      {"/etc/nginx/conf.d/zentropagent-limits.conf", "limits"},
      {"/etc/nginx/conf.d/zentropagent-china.conf", "china"},
      {"/etc/nginx/conf.d/zentropagent-https.conf", "front"},
      {"/etc/nginx/conf.d/sub/zentrop-a.example.conf", "other"},
      {"/var/lib/zentrop-agent/route-limits.json", "limit_state"},
      {"/var/lib/zentrop-agent/geo/china.conf", "china_list"},
      {"/var/lib/zentrop-agent/basicauth/a.example.htpasswd", "password"},
      {"/etc/zentrop-agent/tls/agent.key", "tls"},
      {"/var/lib/zentrop-agent/certs/a.example/privkey.pem", "certificate"},
      {"/etc/passwd", "other"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fileKind(dirs, c.path), c.kind) << c.path;
  }
  // With every directory empty, even a route-like bare name is "other".
  EXPECT_EQ(fileKind(ManagedDirs{}, "zentrop-a.example.conf"), "other");
}

TEST(WrittenRecord, RoundTrips) {
  WrittenFiles files = {
      {"/a/zentrop-x.example.conf",
       {.kind = "route", .sha256 = "ab", .mode = 0640, .size = 12, .mtimeNs = 1700000000123456789}},
      {"/b/p.htpasswd", {.kind = "password", .sha256 = "cd", .mode = 0600, .size = 3}},
  };
  // The mtimeNs has 19 digits, more than a double holds exactly, so equality here shows the record
  // keeps it as an integer.
  auto back = decodeWritten(encodeWritten(files, true));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, files);
  EXPECT_TRUE(back->second);
  // A "files" array and text that is not JSON both fail to decode.
  EXPECT_FALSE(decodeWritten("{\"files\":[1]}"));
  EXPECT_FALSE(decodeWritten("not json"));
}

TEST(CompareFile, StatFirstThenContent) {
  support::TempDir dir;
  const std::string path = dir / "zentrop-a.example.conf";
  const std::string bytes = "server {}\n";
  ASSERT_TRUE(support::writeFile(path, bytes, 0640));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // mtimeNs is built from the file's own stat as seconds*1e9 plus nanoseconds, so size and time
  // match exactly and compareFile has no reason to read the content.
  const WrittenFile wrote{.kind = "route",
                          .sha256 = base::hexLower(base::sha256(bytes)),
                          .mode = 0640,
                          .size = static_cast<int64_t>(bytes.size()),
                          .mtimeNs = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
  bool rehashed = false;
  EXPECT_FALSE(compareFile(path, wrote, &rehashed));
  EXPECT_FALSE(rehashed) << "same size and time: the content is not read";

  // state is nullopt when no drift is expected; reasons list content before mode, the order
  // compareFile reports them in.
  struct Case {
    const char* label;
    std::function<void()> act;
    std::optional<std::string> state;
    std::vector<std::string> reasons{};
  } cases[] = {
      {"touched, same bytes", [&] { ASSERT_EQ(::utimes(path.c_str(), nullptr), 0); }, std::nullopt},
      {"edited",
       [&] { ASSERT_TRUE(support::writeFile(path, "server { }\n", 0640)); },
       "modified",
       {"content"}},
      {"mode", [&] { ASSERT_EQ(::chmod(path.c_str(), 0644), 0); }, "modified", {"mode"}},
      {"edited and mode",
       [&] { ASSERT_TRUE(support::writeFile(path, "x\n", 0666)); },
       "modified",
       {"content", "mode"}},
      {"deleted", [&] { ASSERT_EQ(::unlink(path.c_str()), 0); }, "missing"},
  };
  for (const Case& c : cases) {
    // Each case first restores the original bytes and mode 0640, so no case sees the previous
    // case's leftovers.
    ASSERT_TRUE(support::writeFile(path, bytes, 0640));
    c.act();
    // The "touched" case shows that a changed time alone, with a matching hash and mode, is not
    // drift.
    auto got = compareFile(path, wrote);
    ASSERT_EQ(got.has_value(), c.state.has_value()) << c.label;
    if (got) {
      EXPECT_EQ(got->state, *c.state) << c.label;
      EXPECT_EQ(got->reasons, c.reasons) << c.label;
      // kind comes from the WrittenFile, not the path: compareFile is given no directories and the
      // temporary path is not a managed one.
      EXPECT_EQ(got->kind, "route") << c.label;
    }
  }
}

}  // namespace
}  // namespace agent::observe
