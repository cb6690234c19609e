/*
 * Exercises PathWatch on a temporary nginx-like tree. Each test builds the paths in SetUp, calls
 * watch() to arm the watches, changes the files, then reads eventsPending() to check what was
 * reported. The cases cover: each kind of stamp change reported once while plain reads stay
 * silent; a removed directory picked up again by the next watch(); and paths no watch can answer
 * for returned in their given order. A last test checks that PerOwner computes once per owner.
 */
#include "agent/nginx/path_watch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>

#include "base/per_owner.h"
#include "support/temp_dir.h"

namespace agent::nginx {
namespace {

namespace fs = std::filesystem;

// A watched configuration: two files in conf.d, conf.d itself (an include
// directory) and a certificate in its own directory.
class PathWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(support::writeFile(dir_ / "nginx.conf", "events {}\n"));
    ASSERT_TRUE(support::writeFile(dir_ / "conf.d/a.conf", "server {}\n"));
    ASSERT_TRUE(support::writeFile(dir_ / "certs/a/fullchain.pem", "pem\n"));
    // conf.d is listed as a directory, so watch() watches both its parent and conf.d itself, and
    // an added entry counts; certs/a is watched as the pem's parent.
    paths_ = {dir_ / "nginx.conf", dir_ / "conf.d/a.conf", dir_ / "conf.d",
              dir_ / "certs/a/fullchain.pem"};
  }
  support::TempDir dir_;
  std::vector<std::string> paths_;
  PathWatch watch_;
};

TEST_F(PathWatchTest, EveryChangeOfAStampShowsAsOneEvent) {
  ASSERT_TRUE(watch_.available());
  const std::string d = dir_.path();
  struct Case {
    const char* label;
    std::function<void()> change;
  } cases[] = {
      {"content written", [&] { support::writeFile(d + "/conf.d/a.conf", "server { }\n"); }},
      {"replaced by rename",
       [&] {
         support::writeFile(d + "/conf.d/.tmp", "x\n");
         fs::rename(d + "/conf.d/.tmp", d + "/nginx.conf");
       }},
      {"file added to an include directory",
       [&] { support::writeFile(d + "/conf.d/b.conf", "server {}\n"); }},
      {"file removed", [&] { fs::remove(d + "/conf.d/b.conf"); }},
      {"modification time set", [&] { fs::last_write_time(d + "/nginx.conf", {}); }},
      {"certificate replaced", [&] { support::writeFile(d + "/certs/a/fullchain.pem", "new\n"); }},
      {"directory of a file moved away", [&] { fs::rename(d + "/certs/a", d + "/certs/a.old"); }},
  };
  for (const Case& c : cases) {
    // Calling watch() at the start of each case discards the previous case's events, so the
    // following false check starts from a clean state.
    EXPECT_TRUE(watch_.watch(paths_).empty()) << c.label;
    EXPECT_FALSE(watch_.eventsPending()) << c.label;
    // nginx reads the files on every reload: no event.
    (void)support::readFile(d + "/nginx.conf");
    EXPECT_FALSE(watch_.eventsPending()) << c.label;
    c.change();
    EXPECT_TRUE(watch_.eventsPending()) << c.label;
    // The first true read consumed the queued events, so a second call finds none.
    EXPECT_FALSE(watch_.eventsPending()) << c.label << ": given once";
  }
}

TEST_F(PathWatchTest, DirectoryGoneAndMadeAgainIsWatchedAgain) {
  EXPECT_TRUE(watch_.watch(paths_).empty());
  fs::remove_all(dir_ / "certs/a");
  // Removal makes the kernel drop the certs/a watch (IN_IGNORED), which eventsPending() erases
  // from wds_.
  EXPECT_TRUE(watch_.eventsPending());
  ASSERT_TRUE(support::writeFile(dir_ / "certs/a/fullchain.pem", "pem\n"));
  // The recreated certs/a is a new directory and gets its own watch here.
  EXPECT_TRUE(watch_.watch(paths_).empty());
  ASSERT_TRUE(support::writeFile(dir_ / "certs/a/fullchain.pem", "other\n"));
  EXPECT_TRUE(watch_.eventsPending());
}

TEST_F(PathWatchTest, LinksAndMissingDirectoriesAreLeftToTheCaller) {
  ASSERT_EQ(::symlink((dir_ / "conf.d/a.conf").c_str(), (dir_ / "linked.conf").c_str()), 0);
  ASSERT_EQ(::symlink((dir_ / "certs/a").c_str(), (dir_ / "certs/live").c_str()), 0);
  // linked.conf is itself a link, certs/live is a linked directory that IN_DONT_FOLLOW refuses,
  // missing cannot be watched, and relative.conf fails the leading '/' check.
  const std::vector<std::string> uncovered = {dir_ / "linked.conf",
                                              dir_ / "certs/live/fullchain.pem",
                                              dir_ / "missing/x.conf", "relative.conf"};
  std::vector<std::string> all = paths_;
  all.insert(all.end(), uncovered.begin(), uncovered.end());
  EXPECT_EQ(watch_.watch(all), uncovered);
}

TEST(PerOwner, ComputesOncePerOwner) {
  base::PerOwner<int> memo;
  int runs = 0;
  auto compute = [&] { return ++runs; };
  auto a = std::make_shared<const std::string>("a");
  // An aliasing pointer into the same object counts as the same owner.
  std::shared_ptr<const void> alias(a, a->data());
  EXPECT_EQ(memo.get(a, compute), 1);
  // The alias shares a's ownership, so compute does not run again.
  EXPECT_EQ(memo.get(alias, compute), 1);
  auto b = std::make_shared<const std::string>("b");
  EXPECT_EQ(memo.get(b, compute), 2);
  b.reset();
  // A new object, even at the old one's address, is computed again.
  auto c = std::make_shared<const std::string>("b");
  EXPECT_EQ(memo.get(c, compute), 3);
}

}  // namespace
}  // namespace agent::nginx
