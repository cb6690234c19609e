#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// The outcome of one child process run.
struct RunResult {
  bool started = false;    // false: the program could not be started
  int exitCode = -1;       // valid when started and exited normally
  int signal = 0;          // the terminating signal, if any
  std::string output;      // captured output (see RunOptions)
  std::string startError;  // the launcher's reason when !started
  // Nonzero: the child outlived this deadline and its process group was killed.
  std::chrono::milliseconds expired{0};

  bool ok() const { return started && expired.count() == 0 && signal == 0 && exitCode == 0; }
  // "exit status 1", "signal: killed", "no exit within the 60 s deadline;
  // killed", or the launcher's reason.
  std::string cause() const;
};

struct RunOptions {
  // true: standard error joins standard output in one capture, in order.
  // false: only standard output is captured; standard error goes to /dev/null.
  bool mergeStderr = true;
  // How long the child may run; zero: the default for the program
  // (defaultDeadline).
  std::chrono::milliseconds deadline{0};
};

// The time a run of program (a name or a path; its base name counts) may take
// when the caller names none: long enough for the slowest honest run of that
// tool, short enough that a hung one cannot hold the agent.
std::chrono::milliseconds defaultDeadline(std::string_view program);

// Runs a program from an argument vector (never a shell): argv[0] is looked up
// on PATH unless it holds a slash; standard input is /dev/null; no descriptor
// of this process other than the capture pipe reaches the child. The child
// leads a process group of its own; once the deadline passes that whole group
// is killed and the result carries `expired`.
RunResult runProgram(const std::vector<std::string>& argv, RunOptions opts = {});

// Finds an executable on PATH like a shell would; "" when absent. A name with
// a slash is returned as is when it names an executable file.
std::string lookPath(std::string_view name);

}  // namespace base
