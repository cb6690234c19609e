#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"

namespace base {

// The seam for every host program a component runs: production runs them
// (SystemRunner), unit tests answer from a table.
class Runner {
 public:
  virtual ~Runner() = default;
  // See runProgram.
  virtual RunResult run(const std::vector<std::string>& argv, RunOptions opts = {}) = 0;
  // See lookPath.
  virtual std::string lookPath(std::string_view name) = 0;
};

class SystemRunner final : public Runner {
 public:
  RunResult run(const std::vector<std::string>& argv, RunOptions opts = {}) override;
  std::string lookPath(std::string_view name) override;
};

// The process-wide SystemRunner.
Runner& systemRunner();

// Runs name with args through runner; an unsuccessful run becomes the error
// "name: cause: trimmed output" (kind kExternal).
Result<void> runCommand(Runner& runner, const std::string& name,
                        const std::vector<std::string>& args);

}  // namespace base
