/*
 * Acts as a scripted nginx Process. run answers -t and -T according to testPasses, while master
 * and servedGeneration depend on masterRuns. reload picks its ending by reload number from
 * reloadEnds and otherwise uses reloadEnd. An applied reload reads the generation file through fs_
 * and serves its value, so served_ follows what is on disk at reload time. When dead is set and
 * returns true, each call fails before recording anything.
 */
#include "support/fake_process.h"

namespace support {

using agent::nginx::ReloadEnd;

base::RunResult FakeProcess::run(const std::vector<std::string>& args) {
  base::RunResult r;
  if (dead && dead()) {
    r.startError = "the agent is gone";
    return r;
  }
  r.started = true;
  // Only exactly "-t" or "-T" alone is recorded. Any other arguments succeed with exit code 0 and
  // go unrecorded.
  if (args == std::vector<std::string>{"-t"} || args == std::vector<std::string>{"-T"}) {
    calls_.push_back(args[0]);
    r.exitCode = testPasses ? 0 : 1;
    r.output = testPasses ? (args[0] == "-T" ? dumpOutput : "")
                          : "nginx: [emerg] unknown directive \"bogus\" in /x.conf:1\n";
    return r;
  }
  r.exitCode = 0;
  return r;
}

agent::nginx::Master FakeProcess::master(const agent::nginx::MasterHints&) {
  if (!masterRuns || (dead && dead())) {
    return {.why = "no master"};
  }
  return {.pid = 4242, .errorLog = "/var/log/nginx/error.log"};
}

agent::nginx::ReloadResult FakeProcess::reload(
    const agent::nginx::MasterHints&, const std::optional<agent::nginx::Generation>& generation) {
  if (dead && dead()) {
    return {ReloadEnd::kNotDelivered, base::Error::external("the agent is gone"), {}};
  }
  calls_.push_back("reload");
  // Compared before this reload can change served_, so it counts waits for a generation the master
  // already served.
  if (generation && generation->expected == served_) {
    ++awaitedServed_;
  }
  // Numbers only reloads that got past the dead check; the first is 0.
  const size_t n = reloads_++;
  auto it = reloadEnds.find(n);
  // With no master running, reloads go undelivered whatever is scripted.
  const ReloadEnd end = !masterRuns              ? ReloadEnd::kNotDelivered
                        : it != reloadEnds.end() ? it->second
                                                 : reloadEnd;
  switch (end) {
    case ReloadEnd::kApplied: {
      // The master runs the files as they are now.
      if (!generationFile_.empty()) {
        // An unreadable or unparsable file leaves served_ as it was.
        if (auto text = fs_.read(generationFile_)) {
          if (auto file = agent::nginx::parseGenerationServer(*text)) {
            served_ = file->value;
          }
        }
      }
      // Applied, but the master does not serve the expected generation, so the reload is reported
      // as refused.
      if (generation && served_ != generation->expected) {
        return {
            ReloadEnd::kRefused,
            base::Error::external("nginx: reload refused: the new configuration was not served"),
            {},
            4242};
      }
      return {ReloadEnd::kApplied, {}, {}, 4242};
    }
    case ReloadEnd::kRefused:
      return {ReloadEnd::kRefused,
              base::Error::external("nginx: reload refused: bind() to 0.0.0.0:80 failed"),
              "nginx: [emerg] bind() to 0.0.0.0:80 failed (98: Address already in use)", 4242};
    case ReloadEnd::kNotDelivered:
      break;
  }
  return {ReloadEnd::kNotDelivered, base::Error::external("nginx: no master to reload"), {}};
}

std::optional<std::string> FakeProcess::servedGeneration(int) {
  if (!masterRuns || (dead && dead())) {
    return std::nullopt;
  }
  return served_;
}

}  // namespace support
