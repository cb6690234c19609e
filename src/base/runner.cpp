/*
 * SystemRunner forwards to the free runProgram and lookPath. runCommand builds argv with the name
 * first, runs it through any Runner and turns an unsuccessful run into an external error.
 */
#include "base/runner.h"

#include "base/text.h"

namespace base {

RunResult SystemRunner::run(const std::vector<std::string>& argv, RunOptions opts) {
  return runProgram(argv, opts);
}

std::string SystemRunner::lookPath(std::string_view name) { return base::lookPath(name); }

Runner& systemRunner() {
  // Function-local static: it is built on the first call, and its initialisation is thread-safe.
  static SystemRunner runner;
  return runner;
}

Result<void> runCommand(Runner& runner, const std::string& name,
                        const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(name);
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = runner.run(argv);
  if (r.ok()) {
    return {};
  }
  return fail(Error::external(name + ": " + r.cause() + ": " + std::string(trimSpace(r.output))));
}

}  // namespace base
