#pragma once

// An nginx Process that answers from a script instead of running nginx: its
// test passes or fails, and each reload ends as told. Its master behaves as
// nginx's does where the verdict is concerned: a reload it applies makes it
// serve the generation in the generation file as that file is on disk then;
// one it refuses leaves it serving the one before.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/nginx/change_fs.h"
#include "agent/nginx/generation.h"
#include "agent/nginx/process.h"

namespace support {

class FakeProcess final : public agent::nginx::Process {
 public:
  // generationFile: where the agent keeps the generation server's file
  // ("" none); fs reads it.
  FakeProcess(agent::nginx::ChangeFs& fs, std::string generationFile)
      : fs_(fs), generationFile_(std::move(generationFile)) {}

  // Whether nginx's test (-t, -T) passes, and what -T prints when it does.
  bool testPasses = true;
  std::string dumpOutput;
  // A master runs whose log the agent reads, and which serves generations.
  bool masterRuns = true;
  // How every reload ends, unless reloadEnds holds an answer for its number
  // (0 is the first reload).
  agent::nginx::ReloadEnd reloadEnd = agent::nginx::ReloadEnd::kApplied;
  std::map<size_t, agent::nginx::ReloadEnd> reloadEnds;
  // After a crash nothing runs: every call fails as if nginx were unreachable.
  std::function<bool()> dead;

  // "-t", "-T", "reload", in order (-v and -V are not counted).
  const std::vector<std::string>& calls() const { return calls_; }
  // The generation the master serves now.
  const std::string& served() const { return served_; }
  void setServed(std::string value) { served_ = std::move(value); }
  // Reloads told to wait for a generation the master served already at the
  // signal: a master that refuses serves it too, so such a wait is no
  // verdict.
  size_t awaitedServed() const { return awaitedServed_; }

  std::string executable() override { return "nginx"; }
  base::RunResult run(const std::vector<std::string>& args) override;
  agent::nginx::Master master(const agent::nginx::MasterHints&) override;
  agent::nginx::ReloadResult reload(
      const agent::nginx::MasterHints&,
      const std::optional<agent::nginx::Generation>& generation) override;
  std::optional<std::string> servedGeneration(int port) override;
  bool signal(pid_t master) override { return master > 0 && !(dead && dead()); }

 private:
  agent::nginx::ChangeFs& fs_;
  const std::string generationFile_;
  std::vector<std::string> calls_;
  size_t reloads_ = 0;
  size_t awaitedServed_ = 0;
  std::string served_ = "0";
};

}  // namespace support
