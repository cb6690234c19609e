/*
 * Exercises the version store in a fresh temporary directory per test: the pure naming helpers,
 * backup with deduplication and pruning, name checks in ReadVersion, which entries count as
 * versions, and each path of the legacy-directory migration. The fixture's put creates parent
 * directories and writes raw bytes, slurp reads a file back whole, names reduces a listing to its
 * names, and modeOf returns permission bits while failing the test on a stat error. Expected names
 * and contents follow from the fixed-width stamp order, newest first, and from keep counting the
 * newest by name.
 */
#include "fsutil/versions.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "fsutil/atomic_write.h"
#include "support/temp_dir.h"

namespace fsutil {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class VersionStoreTest : public ::testing::Test {
 protected:
  // Paths under this test's own temporary directory, so tests never share files.
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // Missing parents are created first, so a version directory can be planted without calling the
  // code under test.
  static void put(const std::string& p, const std::string& content) {
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  static std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static std::vector<std::string> names(const std::vector<VersionEntry>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) {
      out.push_back(e.Name);
    }
    return out;
  }
  static unsigned modeOf(const std::string& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Masks off the file type bits, so results compare directly with 0600 or 0700.
    return st.st_mode & 07777;
  }

  // tmp_ is declared before dir_, so it is constructed first and dir_ reads a valid path.
  support::TempDir tmp_{"versions"};
  const std::string dir_ = tmp_.path();
};

TEST(VersionStoreNames, PureParts) {
  EXPECT_EQ(VersionsDir("/etc/nginx/conf.d/zentrop-site.conf"),
            "/etc/nginx/conf.d/.zentrop-site.conf.versions");

  // /srv/file. yields only the dot, frps.toml has no directory part and still yields .toml, and
  // /srv/conf.d/frps yields nothing because the scan meets the slash first.
  struct ExtCase {
    const char* path;
    const char* want;
  } exts[] = {
      {"/etc/nginx/conf.d/zentrop-a.example.conf", ".conf"},
      {"/srv/conf.d/frps", ""},
      {"/srv/file.", "."},
      {"/srv/.hidden", ".hidden"},
      {"frps.toml", ".toml"},
  };
  for (const auto& c : exts) {
    EXPECT_EQ(pathExt(c.path), c.want) << c.path;
  }

  // The first case keeps 123999999 ns as .123, showing truncation; the last, 999999999 ns before a
  // year boundary, must stay in the old year.
  struct StampCase {
    const char* label;
    base::SysTime t;
    const char* want;
  } stamps[] = {
      {"truncated, not rounded", base::fromTimespec(1741944615, 123999999), "20250314T093015.123"},
      {"whole second", base::fromTimespec(1741944615, 0), "20250314T093015.000"},
      {"epoch", base::fromTimespec(0, 1000000), "19700101T000000.001"},
      {"last millisecond of a year", base::fromTimespec(1767225599, 999999999),
       "20251231T235959.999"},
  };
  for (const auto& c : stamps) {
    EXPECT_EQ(versionStamp(c.t), c.want) << c.label;
  }

  // Twenty samples check only the shape, four lower-case hex digits; uniqueness is not asserted.
  std::regex hex4("[0-9a-f]{4}");
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(std::regex_match(randSuffix(), hex4));
  }
}

// A backup of a file that does not exist returns the empty path and must not create the version
// directory as a side effect.
TEST_F(VersionStoreTest, MissingFileMakesNoVersion) {
  auto r = BackupVersioned(path("zentrop-a.conf"), 10);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, "");
  EXPECT_FALSE(fs::exists(VersionsDir(path("zentrop-a.conf"))));
  auto list = ListVersions(path("zentrop-a.conf"));
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());
}

// Twelve writes through backup-then-replace leave the ten newest earlier
// contents; the first content is pruned.
TEST_F(VersionStoreTest, TwelveWritesKeepTenVersions) {
  const std::string p = path("conf.d/zentrop-site.conf");
  fs::create_directories(path("conf.d"));
  ::mode_t old = ::umask(0);
  // The umask is cleared for the loop, so the modes checked at the end come only from the modes
  // the code passes. Iteration 0 backs up a missing file and saves nothing; iterations 1 to 11
  // save contents 0 to 10, eleven versions, and keep 10 prunes content 0.
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(BackupVersioned(p, 10).has_value());
    ASSERT_TRUE(WriteFileAtomic(p, "content " + std::to_string(i) + "\n", 0640).has_value());
    std::this_thread::sleep_for(2ms);  // distinct milliseconds keep creation order
  }
  ::umask(old);

  auto list = ListVersions(p);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 10u);
  std::regex form(R"(\d{8}T\d{6}\.\d{3}-[0-9a-f]{4}\.conf)");
  for (size_t k = 0; k < list->size(); ++k) {
    const VersionEntry& e = (*list)[k];
    EXPECT_TRUE(std::regex_match(e.Name, form)) << e.Name;
    if (k > 0) {
      EXPECT_LT(e.Name, (*list)[k - 1].Name) << "newest first";
    }
    auto content = ReadVersion(p, e.Name);
    ASSERT_TRUE(content.has_value());
    // Newest first: entry k holds content 10 - k, so entry 0 holds content 10 and entry 9 content
    // 1.
    std::string want = "content " + std::to_string(10 - k) + "\n";
    EXPECT_EQ(*content, want);
    EXPECT_EQ(e.Size, static_cast<int64_t>(want.size()));
    // Each version file is 0600 although the live file was written 0640.
    EXPECT_EQ(modeOf(VersionsDir(p) + "/" + e.Name), 0600u);
  }
  EXPECT_EQ(modeOf(VersionsDir(p)), 0700u);
}

TEST_F(VersionStoreTest, UnchangedFileAddsOneVersion) {
  const std::string p = path("frps");  // no extension
  put(p, "same");
  auto first = BackupVersioned(p, 10);
  ASSERT_TRUE(first.has_value());
  std::this_thread::sleep_for(2ms);
  auto second = BackupVersioned(p, 10);
  ASSERT_TRUE(second.has_value());
  // Same bytes, so the second call takes the dedupe path and returns the first version's path.
  EXPECT_EQ(*second, *first);
  // With no extension the name ends right after the hex suffix.
  EXPECT_TRUE(std::regex_match(fs::path(*first).filename().string(),
                               std::regex(R"(\d{8}T\d{6}\.\d{3}-[0-9a-f]{4})")))
      << *first;

  // A change is saved again; a change of a single byte counts.
  put(p, "samE");
  auto third = BackupVersioned(p, 10);
  ASSERT_TRUE(third.has_value());
  EXPECT_NE(*third, *first);
  EXPECT_EQ(slurp(*third), "samE");
  // Two versions: the unchanged call added none.
  EXPECT_EQ(ListVersions(p)->size(), 2u);
}

// The dot in conf.d must not become the extension, since pathExt stops at the final slash; the
// version directory still sits beside the file inside conf.d.
TEST_F(VersionStoreTest, DottedDirectoryGivesNoExtension) {
  const std::string p = path("conf.d/frps");
  put(p, "x");
  auto v = BackupVersioned(p, 10);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(fs::path(*v).parent_path().string(), path("conf.d/.frps.versions"));
  EXPECT_TRUE(std::regex_match(fs::path(*v).filename().string(),
                               std::regex(R"(\d{8}T\d{6}\.\d{3}-[0-9a-f]{4})")))
      << *v;
}

// Versions are planted by hand, so creating them does not depend on the code under test.
TEST_F(VersionStoreTest, ReadVersionNames) {
  const std::string p = path("zentrop-a.conf");
  put(VersionsDir(p) + "/20250314T093015.123-9f3a.conf", "v1");
  put(VersionsDir(p) + "/.hidden", "h");
  // Path-like names fail on the slash check whatever they would point to; a well-formed name that
  // is absent gives the not-found kind.
  struct Case {
    std::string name;
    base::ErrorKind kind;
    std::string message;  // empty: success with content
    std::string content;
  } cases[] = {
      {"", base::ErrorKind::kInvalid, "版本名无效", ""},
      {".", base::ErrorKind::kInvalid, "版本名无效", ""},
      {"..", base::ErrorKind::kInvalid, "版本名无效", ""},
      {"a/b", base::ErrorKind::kInvalid, "版本名无效", ""},
      {"../zentrop-a.conf", base::ErrorKind::kInvalid, "版本名无效", ""},
      {"a\\b", base::ErrorKind::kInvalid, "版本名无效", ""},
      {"20990101T000000.000-0000.conf", base::ErrorKind::kNotFound, "版本不存在", ""},
      {"20250314T093015.123-9f3a.conf", {}, "", "v1"},
      {".hidden", {}, "", "h"},  // readable by name though never listed
  };
  for (const auto& c : cases) {
    auto r = ReadVersion(p, c.name);
    if (c.message.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, c.content) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().message(), c.message) << c.name;
      EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    }
  }
  // No version directory at all.
  auto none = ReadVersion(path("zentrop-b.conf"), "20250314T093015.123-9f3a.conf");
  // readFile reports not found for the missing directory as well, so the same version error comes
  // back.
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "版本不存在");
}

TEST_F(VersionStoreTest, HiddenEntriesAndSubdirectoriesAreNeitherListedNorPruned) {
  const std::string p = path("zentrop-a.conf");
  const std::string vd = VersionsDir(p);
  // Twelve versions for days 10 to 21, plus a leftover whose leading x sorts above every digit,
  // make thirteen candidates; keep 10 keeps the leftover and days 21 down to 13 and removes days
  // 12, 11 and 10.
  for (int i = 10; i < 22; ++i) {
    put(vd + "/202503" + std::to_string(i) + "T000000.000-0000.conf", "v");
  }
  put(vd + "/.hidden", "h");
  // Companions of a pruned and of a kept version.
  put(CompanionPath(vd + "/20250310T000000.000-0000.conf", "limits"), "{}");
  put(CompanionPath(vd + "/20250321T000000.000-0000.conf", "limits"), "{}");
  fs::create_directories(vd + "/zzzz-subdir");  // would sort newest
  put(vd + "/zzzz-subdir/inner", "i");
  put(vd + "/x.conf.tmp-123", "t");  // a crash leftover counts as a version

  // Modification time, not the name, gives CreatedAt.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 250000000}};
  // UTIME_OMIT leaves the access time alone; only the modification time changes, to 1700000000 s
  // plus 250000000 ns.
  ASSERT_EQ(::utimensat(AT_FDCWD, (vd + "/20250321T000000.000-0000.conf").c_str(), times, 0), 0);

  pruneVersions(vd, 10);
  auto list = ListVersions(p);
  ASSERT_TRUE(list.has_value());
  // The leftover comes first, then day 21 at index 1, whose CreatedAt was set above.
  std::vector<std::string> want = {"x.conf.tmp-123"};
  for (int i = 21; i > 12; --i) {
    want.push_back("202503" + std::to_string(i) + "T000000.000-0000.conf");
  }
  EXPECT_EQ(names(*list), want);
  EXPECT_EQ((*list)[1].CreatedAt, base::fromTimespec(1700000000, 250000000));
  // The hidden file and the subdirectory's content survive pruning.
  EXPECT_TRUE(fs::exists(vd + "/.hidden"));
  EXPECT_FALSE(fs::exists(vd + "/.20250310T000000.000-0000.conf.limits"));
  EXPECT_TRUE(fs::exists(vd + "/.20250321T000000.000-0000.conf.limits"));
  EXPECT_TRUE(fs::exists(vd + "/zzzz-subdir/inner"));
  EXPECT_FALSE(fs::exists(vd + "/20250312T000000.000-0000.conf"));
}

TEST_F(VersionStoreTest, LegacyDirectoryMovesInOneRename) {
  const std::string p = path("zentrop-a.conf");
  put(p + ".versions/20240101T000000.000-aaaa.conf", "old");
  fs::create_directories(p + ".versions/sub");
  struct stat before{};
  ASSERT_EQ(::stat((p + ".versions").c_str(), &before), 0);

  // ListVersions runs the migration; with no hidden directory yet, one rename moves the whole
  // tree, subdirectory included, which the listing then skips.
  auto list = ListVersions(p);
  ASSERT_TRUE(list.has_value()) << list.error().message();
  EXPECT_EQ(names(*list), std::vector<std::string>{"20240101T000000.000-aaaa.conf"});
  EXPECT_FALSE(fs::exists(p + ".versions"));
  struct stat after{};
  ASSERT_EQ(::stat(VersionsDir(p).c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the directory itself moved";
  EXPECT_TRUE(fs::is_directory(VersionsDir(p) + "/sub"));
}

TEST_F(VersionStoreTest, LegacyEntriesMergeIntoExistingDirectory) {
  const std::string p = path("zentrop-a.conf");
  put(p + ".versions/20240101T000000.000-aaaa.conf", "legacy");
  put(p + ".versions/.note", "n");
  // The hidden directory already exists, so entries move one by one; the hidden .note moves too,
  // since every entry is moved, not only versions.
  put(VersionsDir(p) + "/20250101T000000.000-bbbb.conf", "current");

  ASSERT_TRUE(MigrateLegacyVersions(p).has_value());
  EXPECT_FALSE(fs::exists(p + ".versions"));
  EXPECT_EQ(slurp(VersionsDir(p) + "/20240101T000000.000-aaaa.conf"), "legacy");
  EXPECT_EQ(slurp(VersionsDir(p) + "/.note"), "n");
  EXPECT_EQ(slurp(VersionsDir(p) + "/20250101T000000.000-bbbb.conf"), "current");
}

TEST_F(VersionStoreTest, LegacyClashKeepsBothAndReportsOnEveryCall) {
  const std::string p = path("zentrop-a.conf");
  const std::string clash = "20240101T000000.000-aaaa.conf";
  put(p + ".versions/" + clash, "legacy copy");
  put(p + ".versions/20240202T000000.000-cccc.conf", "movable");
  put(VersionsDir(p) + "/" + clash, "current copy");
  put(p, "live");

  // Round 0 moves the movable entry and then fails on rmdir; round 1 has nothing left to move and
  // fails the same way. All four entry points run the migration first, so all report the same
  // rmdir error.
  for (int round = 0; round < 2; ++round) {
    std::vector<std::string> messages;
    auto m = MigrateLegacyVersions(p);
    messages.push_back(m ? "" : m.error().message());
    auto l = ListVersions(p);
    messages.push_back(l ? "" : l.error().message());
    auto r = ReadVersion(p, clash);
    messages.push_back(r ? "" : r.error().message());
    auto b = BackupVersioned(p, 10);
    messages.push_back(b ? "" : b.error().message());
    for (const auto& msg : messages) {
      EXPECT_EQ(msg, "remove " + p + ".versions: directory not empty") << "round " << round;
    }
  }
  EXPECT_EQ(slurp(p + ".versions/" + clash), "legacy copy");
  EXPECT_EQ(slurp(VersionsDir(p) + "/" + clash), "current copy");
  EXPECT_EQ(slurp(VersionsDir(p) + "/20240202T000000.000-cccc.conf"), "movable");
  // Two entries, the clashing current copy and the moved one: BackupVersioned failed before
  // planning, so no new version appeared.
  EXPECT_EQ(std::distance(fs::directory_iterator(VersionsDir(p)), fs::directory_iterator()), 2)
      << "the failed backup wrote no version";
}

TEST_F(VersionStoreTest, NothingToMigrate) {
  // In the hidden case VersionsDir of .x.conf is ..x.conf.versions, so the planted
  // .x.conf.versions is neither moved nor matched.
  struct Case {
    const char* label;
    std::string file;
    std::string plant;  // created as a directory, "" for none
    bool plantIsFile;
  } cases[] = {
      {"no legacy", "zentrop-a.conf", "", false},
      {"legacy is a file", "zentrop-b.conf", "zentrop-b.conf.versions", true},
      // The hidden version directory of "x.conf" is not a legacy directory of ".x.conf".
      {"hidden name", ".x.conf", ".x.conf.versions", false},
  };
  for (const auto& c : cases) {
    const std::string p = path(c.file);
    if (!c.plant.empty()) {
      if (c.plantIsFile) {
        put(path(c.plant), "f");
      } else {
        put(path(c.plant) + "/20240101T000000.000-aaaa.conf", "v");
      }
    }
    // Each case runs twice to show that doing nothing stays stable across calls.
    for (int i = 0; i < 2; ++i) {
      EXPECT_TRUE(MigrateLegacyVersions(p).has_value()) << c.label;
    }
    if (!c.plant.empty()) {
      EXPECT_TRUE(fs::exists(path(c.plant))) << c.label;
    }
    // No case may create the hidden directory.
    EXPECT_FALSE(fs::exists(VersionsDir(p))) << c.label;
  }
}

}  // namespace
}  // namespace fsutil
