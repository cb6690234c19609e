#include "fsutil/atomic_write.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace fsutil {
namespace {

namespace fs = std::filesystem;

class AtomicWriteTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  static std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static unsigned modeOf(const std::string& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  // Names in dir, sorted; a leftover temporary file shows up here.
  std::vector<std::string> entries(const std::string& d) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(d)) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  support::TempDir tmp_{"atomic-write"};
  const std::string dir_ = tmp_.path();
};

// Restores the process umask when a case ends.
struct UmaskGuard {
  explicit UmaskGuard(mode_t m) : old(::umask(m)) {}
  ~UmaskGuard() { ::umask(old); }
  mode_t old;
};

TEST_F(AtomicWriteTest, ModeIsExactWhateverTheUmask) {
  struct Case {
    const char* label;
    mode_t umask;
    unsigned mode;
    bool existing;  // replace a file that has another mode
  } cases[] = {
      {"0640 under 077", 077, 0640, false},  {"0600 under 0", 0, 0600, false},
      {"0644 under 027", 027, 0644, true},   {"0755 under 077", 077, 0755, true},
      {"0600 replaces 0666", 0, 0600, true},
  };
  for (const auto& c : cases) {
    std::string p = path(std::string("f-") + std::to_string(c.mode) + (c.existing ? "-old" : ""));
    if (c.existing) {
      std::ofstream(p) << "old content that is longer than the new one";
      fs::permissions(p, fs::perms(0666));
    }
    {
      UmaskGuard g(c.umask);
      ASSERT_TRUE(WriteFileAtomic(p, "new\n", c.mode).has_value()) << c.label;
    }
    EXPECT_EQ(slurp(p), "new\n") << c.label;
    EXPECT_EQ(modeOf(p), c.mode) << c.label;
  }
  // Only the targets remain: no temporary file anywhere.
  for (const auto& name : entries(dir_)) {
    EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
  }
}

TEST_F(AtomicWriteTest, BinaryAndEmptyContentByteForByte) {
  std::string bin("a\0b\r\n\xff", 6);
  ASSERT_TRUE(WriteFileAtomic(path("bin"), bin, 0600).has_value());
  EXPECT_EQ(slurp(path("bin")), bin);
  ASSERT_TRUE(WriteFileAtomic(path("bin"), "", 0600).has_value());
  EXPECT_TRUE(fs::exists(path("bin")));
  EXPECT_EQ(fs::file_size(path("bin")), 0u);
}

TEST_F(AtomicWriteTest, SymlinkIsReplacedAndItsTargetUntouched) {
  std::ofstream(path("real")) << "keep me";
  fs::create_symlink(path("real"), path("link"));
  ASSERT_TRUE(WriteFileAtomic(path("link"), "fresh", 0640).has_value());
  EXPECT_FALSE(fs::is_symlink(path("link")));
  EXPECT_EQ(slurp(path("link")), "fresh");
  EXPECT_EQ(modeOf(path("link")), 0640u);
  EXPECT_EQ(slurp(path("real")), "keep me");
}

TEST_F(AtomicWriteTest, FailureLeavesTargetAndNoTemporaryFile) {
  // The directory is not created by WriteFileAtomic.
  auto missing = WriteFileAtomic(path("no/such/dir/f"), "x", 0600);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().isNotFound()) << missing.error().message();
  EXPECT_FALSE(fs::exists(path("no")));

  // A non-empty directory in the target's place makes the rename fail.
  fs::create_directories(path("busy/inner"));
  auto renamed = WriteFileAtomic(path("busy"), "x", 0600);
  ASSERT_FALSE(renamed.has_value());
  EXPECT_EQ(renamed.error().message().rfind("rename ", 0), 0u) << renamed.error().message();
  EXPECT_TRUE(fs::is_directory(path("busy/inner")));
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"busy"});
}

TEST_F(AtomicWriteTest, FailedWriteKeepsOldContent) {
  // A file-size limit makes write(2) fail part way; it is set in a child so
  // the test process keeps its own limits.
  std::string p = path("target");
  std::ofstream(p) << "old";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl{16, 16};
    ::setrlimit(RLIMIT_FSIZE, &rl);
    auto r = WriteFileAtomic(p, std::string(4096, 'x'), 0600);
    bool ok = !r.has_value() && r.error().message().rfind("write ", 0) == 0;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write did not fail with a write error";
  EXPECT_EQ(slurp(p), "old");
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"target"});
}

TEST_F(AtomicWriteTest, ReadersSeeWholeOldOrWholeNew) {
  const std::string a(64 * 1024, 'a');
  const std::string b(32 * 1024, 'b');
  std::string p = path("shared");
  ASSERT_TRUE(WriteFileAtomic(p, a, 0600).has_value());
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      std::string got = slurp(p);
      if (got != a && got != b) {
        ++torn;
      }
    }
  });
  // Writers on other targets in the same directory share it without clashes.
  std::thread other([&] {
    for (int i = 0; i < 100; ++i) {
      EXPECT_TRUE(WriteFileAtomic(path("other-" + std::to_string(i % 4)), "o", 0600).has_value());
    }
  });
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(WriteFileAtomic(p, i % 2 ? a : b, 0600).has_value());
  }
  other.join();
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(entries(dir_),
            (std::vector<std::string>{"other-0", "other-1", "other-2", "other-3", "shared"}));
}

TEST_F(AtomicWriteTest, AtomicWriteCreatesParentsWith0750) {
  const unsigned dirMode = modeOf(dir_);
  UmaskGuard g(077);
  std::string p = path("a/b/c.conf");
  ASSERT_TRUE(atomicWrite(p, "x", 0640).has_value());
  EXPECT_EQ(slurp(p), "x");
  EXPECT_EQ(modeOf(path("a")), 0750u);
  EXPECT_EQ(modeOf(path("a/b")), 0750u);
  EXPECT_EQ(modeOf(dir_), dirMode) << "an existing parent keeps its mode";

  // A file where a parent should be fails like mkdir does, and writes nothing.
  std::ofstream(path("plain")) << "p";
  EXPECT_FALSE(atomicWrite(path("plain/f"), "x", 0640).has_value());
  EXPECT_EQ(slurp(path("plain")), "p");
}

// A file given to another user still gets the mode asked for where the
// agent lacks CAP_FOWNER (the packaged unit does not grant it): the mode is
// set while the file is still the agent's.
TEST_F(AtomicWriteTest, TheModeIsSetBeforeTheFileIsGivenAway) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "giving a file to another user needs root";
  }
  const std::string p = path("given");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) {
      ::_exit(2);
    }
    data[CAP_FOWNER / 32].effective &= ~(1u << (CAP_FOWNER % 32));
    if (::syscall(SYS_capset, &header, data) != 0) {
      ::_exit(3);
    }
    ::_exit(WriteFileAtomic(p, "x", 0640, FileOwner{65534, 65534}) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  struct stat st{};
  ASSERT_EQ(::lstat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 65534u);
}

}  // namespace
}  // namespace fsutil
