#include "base/runner.h"

namespace base {

RunResult SystemRunner::run(const std::vector<std::string>& argv, RunOptions opts) {
  return runProgram(argv, opts);
}

std::string SystemRunner::lookPath(std::string_view name) { return base::lookPath(name); }

Runner& systemRunner() {
  static SystemRunner runner;
  return runner;
}

}  // namespace base
