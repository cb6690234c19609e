/*
 * Tests runWithBindMounts against two small files in a temporary directory. One test checks that a
 * bind mount shows the candidate's content to the child alone, and that both output streams and
 * the exit status come back. A table of cases then drives each setup failure and expects a run
 * that did not start, with a recognisable reason in its startError.
 */
#include "base/private_mounts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace base {
namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class PrivateMounts : public ::testing::Test {
 protected:
  // Each test gets fresh files with distinct one-line contents, so the captured output shows which
  // file the child actually read.
  void SetUp() override {
    std::ofstream(dir_ + "/live") << "live\n";
    std::ofstream(dir_ + "/candidate") << "candidate\n";
  }
  support::TempDir tmp_{"zentrop-mounts"};
  // Declared after tmp_ because members initialise in declaration order; reversed, tmp_.path()
  // would be called on an object not yet constructed.
  const std::string dir_ = tmp_.path();
};

TEST_F(PrivateMounts, ChildSeesTheMountAndNobodyElseDoes) {
  RunResult r = runWithBindMounts({"cat", dir_ + "/live"}, {{dir_ + "/candidate", dir_ + "/live"}});
  ASSERT_TRUE(r.started) << r.startError;
  EXPECT_TRUE(r.ok()) << r.output;
  EXPECT_EQ(r.output, "candidate\n");
  EXPECT_EQ(readAll(dir_ + "/live"), "live\n");
  // The mount went with the child's namespace.
  RunResult again = runProgram({"cat", dir_ + "/live"});
  EXPECT_EQ(again.output, "live\n");
  // Both output streams are captured, in order, and the exit status is kept.
  RunResult status = runWithBindMounts({"cat", dir_ + "/live", dir_ + "/none"}, {});
  // cat writes the first file to standard output and then complains about the missing one on
  // standard error; the merged capture begins with "live\n" (5 characters) followed by "cat: " (5
  // more), hence the first 10.
  EXPECT_EQ(status.output.substr(0, 10), "live\ncat: ") << status.output;
  EXPECT_NE(status.output.find(dir_ + "/none"), std::string::npos) << status.output;
  EXPECT_EQ(status.exitCode, 1);
}

TEST_F(PrivateMounts, FailuresBeforeTheProgramRunsAreStartFailures) {
  struct Case {
    const char* label;
    std::vector<std::string> argv;
    std::vector<BindMount> mounts;
    const char* errorHas;
  } cases[] = {
      {"missing source", {"true"}, {{dir_ + "/none", dir_ + "/live"}}, "bind "},
      {"missing target", {"true"}, {{dir_ + "/candidate", dir_ + "/none"}}, "no such file"},
      {"unknown program", {"zentrop-no-such-program"}, {}, "not found"},
      {"program not executable", {dir_ + "/live"}, {}, "permission denied"},
  };
  // A missing source or target fails at the bind step inside the child. The unknown name fails in
  // programPath before any fork. The non-executable file holds a slash, so it goes unchecked to
  // execve, which refuses it.
  for (const auto& c : cases) {
    RunResult r = runWithBindMounts(c.argv, c.mounts);
    EXPECT_FALSE(r.started) << c.label;
    EXPECT_NE(r.startError.find(c.errorHas), std::string::npos) << c.label << ": " << r.startError;
  }
}

}  // namespace
}  // namespace base
