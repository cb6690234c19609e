#pragma once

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

  bool ok() const { return started && signal == 0 && exitCode == 0; }
  // "exit status 1", "signal: killed", or the launcher's reason.
  std::string cause() const;
};

struct RunOptions {
  // true: standard error joins standard output in one capture, in order.
  // false: only standard output is captured; standard error goes to /dev/null.
  bool mergeStderr = true;
};

// Runs a program from an argument vector (never a shell): argv[0] is looked up
// on PATH unless it holds a slash; standard input is /dev/null; no descriptor
// of this process other than the capture pipe reaches the child. Waits for
// the child with no time limit.
RunResult runProgram(const std::vector<std::string>& argv, RunOptions opts = {});

// Finds an executable on PATH like a shell would; "" when absent. A name with
// a slash is returned as is when it names an executable file.
std::string lookPath(std::string_view name);

}  // namespace base
