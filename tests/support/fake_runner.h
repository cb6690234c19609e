#pragma once

// A Runner that answers from a table instead of running anything: each row is
// an argument vector (joined with single spaces) and its answer. Every call is
// recorded; a call without a row answers "not found" as a missing program does.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/runner.h"

namespace support {

class FakeRunner final : public base::Runner {
 public:
  struct Answer {
    int exitCode = 0;
    std::string output;
  };

  // Programs lookPath finds, by name; each is found as "/usr/bin/NAME".
  FakeRunner& installed(std::set<std::string> names) {
    installed_ = std::move(names);
    return *this;
  }
  FakeRunner& answer(const std::string& argv, Answer a) {
    answers_[argv] = std::move(a);
    return *this;
  }

  base::RunResult run(const std::vector<std::string>& argv, base::RunOptions = {}) override {
    std::string joined;
    for (const std::string& a : argv) {
      joined += (joined.empty() ? "" : " ") + a;
    }
    calls_.push_back(joined);
    base::RunResult r;
    auto it = answers_.find(joined);
    if (it == answers_.end()) {
      r.startError = "exec: \"" + argv.front() + "\": executable file not found in $PATH";
      return r;
    }
    r.started = true;
    r.exitCode = it->second.exitCode;
    r.output = it->second.output;
    return r;
  }
  std::string lookPath(std::string_view name) override {
    return installed_.contains(std::string(name)) ? "/usr/bin/" + std::string(name) : "";
  }

  const std::vector<std::string>& calls() const { return calls_; }

 private:
  std::set<std::string> installed_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> calls_;
};

}  // namespace support
