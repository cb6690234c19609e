/*
 * Tests runProgram's deadline and capture with small shell scripts written into temporary
 * directories, and defaultDeadline's lookup by base name. The deadline test reads the state of a
 * background grandchild from /proc to check that killing the group ended it too.
 */
#include "base/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/file.h"
#include "base/text.h"
#include "support/temp_dir.h"

namespace base {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// True once pid is gone or a zombie nobody reaped yet (its parent was killed).
bool ended(long long pid) {
  // Polls up to 500 times at 20 ms, about 10 s in all. /proc/<pid>/stat reads "pid (comm) state
  // ...", so the state letter sits two characters after the last ')'; rfind is used because comm
  // may itself contain ')'.
  for (int i = 0; i < 500; ++i) {
    auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) {
      return true;
    }
    size_t paren = stat->rfind(')');
    if (paren != std::string::npos && paren + 2 < stat->size() && (*stat)[paren + 2] == 'Z') {
      return true;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}

// An executable stand-in with the given body, run by path like any program.
std::string program(const support::TempDir& dir, const std::string& body) {
  const std::string path = dir.sub("program");
  EXPECT_TRUE(support::writeFile(path, "#!/bin/sh\n" + body + "\n", 0755));
  return path;
}

TEST(RunProgram, DeadlineKillsTheChildAndItsGroup) {
  // The grandchild keeps the capture pipe open as a daemon would.
  support::TempDir dir;
  // The script prints the pid of its background sleep, then replaces itself with another sleep.
  // The grandchild keeps the pipe's write end open, so readUntil never sees end of file and the
  // 200 ms deadline passes.
  RunResult r = runProgram({program(dir, "sleep 30 & echo $!; exec sleep 30")},
                           {.deadline = milliseconds(200)});
  EXPECT_TRUE(r.started);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.expired, milliseconds(200));
  EXPECT_EQ(r.cause(), "no exit within the 200 ms deadline; killed");
  long long grandchild = 0;
  ASSERT_TRUE(parseInt64(trimSpace(r.output), &grandchild)) << r.output;
  EXPECT_TRUE(ended(grandchild));
}

TEST(RunProgram, ChildWithinItsDeadline) {
  support::TempDir dir;
  RunResult r =
      runProgram({program(dir, "echo out; echo err >&2; exit 3")}, {.deadline = seconds(20)});
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.expired.count(), 0);
  EXPECT_EQ(r.exitCode, 3);
  // The merged capture keeps the order in which the script wrote: "out" first, then "err".
  EXPECT_EQ(r.output, "out\nerr\n");
  EXPECT_EQ(r.cause(), "exit status 3");
}

TEST(DefaultDeadline, ByBaseName) {
  const struct {
    const char* program;
    milliseconds want;
  } cases[] = {
      {"nginx", seconds(60)}, {"/usr/sbin/nginx", seconds(60)}, {"systemctl", seconds(200)},
      {"ss", seconds(10)},    {"/opt/tool", seconds(30)},
  };
  // "/opt/tool" is not in the table, so it gets the 30 s fallback although it holds a slash.
  for (const auto& c : cases) {
    EXPECT_EQ(defaultDeadline(c.program), c.want) << c.program;
  }
}

}  // namespace
}  // namespace base
