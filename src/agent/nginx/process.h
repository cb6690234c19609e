#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config.h"
#include "base/error.h"
#include "base/process.h"
#include "base/runner.h"

namespace agent::nginx {

// How a reload ended. kNotDelivered: no running master could be told, so
// what nginx serves did not change and it takes the files up when it starts.
// kRefused: the running master could not load the configuration and keeps
// serving the one it had.
enum class ReloadEnd { kApplied, kNotDelivered, kRefused };

struct ReloadResult {
  ReloadEnd end = ReloadEnd::kApplied;
  base::Error error{};  // when not applied
  // When refused: the master's complaint as nginx's test prints it
  // ("nginx: [emerg] unknown directive \"x\" in /etc/nginx/conf.d/a.conf:3");
  // empty when the master logged none.
  std::string line{};
  // The master that was signalled (0: none, or told by `nginx -s reload`).
  pid_t master = 0;
  bool ok() const { return end == ReloadEnd::kApplied; }
  base::Result<void> result() const;
};

// Paths compiled into the nginx executable (`nginx -V`), for what the
// configuration does not name. Empty when not reported.
struct BuildPaths {
  std::string prefix;
  std::string pid;
  std::string errorLog;
};

// Reads --prefix=, --pid-path= and --error-log-path= from `nginx -V` output. Pure.
BuildPaths parseBuildPaths(std::string_view output);

// What the configuration the agent reads says of nginx's master: where its
// pid file is and which error log its complaints go to.
struct MasterHints {
  // Absolute; "" when neither the configuration nor the build names one.
  std::string pidFile;
  // The main file the agent's nginx runs read ("" unknown): a master started
  // with another -c reads other files.
  std::string mainFile;
  // The main-level error_log the configuration names, as written ("" none:
  // the -e flag's, else the build's, is used).
  std::string errorLog;
  // False when a main-level include the agent cannot follow could name
  // another error log.
  bool errorLogKnown = true;
  BuildPaths build;
};

// The generation a reload waits for (see generation.h): once the server on
// 127.0.0.1:port answers expected, the master runs the files of this change.
struct Generation {
  int port = 0;
  std::string expected;
};

// The running master, found through the pid file.
struct Master {
  pid_t pid = 0;  // 0: none runs that can be told
  // The file the master writes its complaints to, when the agent can read
  // them there reliably; "" otherwise, with the reason in why.
  std::string errorLog{};
  std::string why{};
};

// nginx as a process: its executable, the runs of it, its master, the
// reload signal and the master's verdict. Production runs the host's nginx
// (SystemProcess); unit tests answer from a script.
class Process {
 public:
  virtual ~Process() = default;

  // The configured executable if usable, else the first install path that
  // exists, else a running nginx's executable; "" when there is none.
  virtual std::string executable() = 0;
  // Runs the executable with args (-t, -T, -V, -v), output captured.
  virtual base::RunResult run(const std::vector<std::string>& args) = 0;
  // The running master, and whether its complaints can be read.
  virtual Master master(const MasterHints& hints) = 0;
  // Tells the running master to load the configuration and waits for its
  // verdict on it. With generation, applied means that the generation
  // server answers generation.expected: the master runs these files, and a
  // reload anyone else sent does not count. Without, new worker processes
  // started after the signal mean applied. An [emerg] or [alert] line the
  // master wrote to its log after the signal, or no verdict within the wait,
  // mean refused; a master that is gone, or none to signal, not delivered.
  virtual ReloadResult reload(const MasterHints& hints,
                              const std::optional<Generation>& generation) = 0;
  // What the generation server on port answers now; nullopt when nothing
  // answers.
  virtual std::optional<std::string> servedGeneration(int port) = 0;
  // Sends master the reload signal without waiting (a stop that cannot
  // wait). False when it could not be sent.
  virtual bool signal(pid_t master) = 0;
};

// The host's nginx, run through runner, with /proc at paths.ProcDir.
class SystemProcess final : public Process {
 public:
  SystemProcess(const Config& cfg, const HostPaths& paths, base::Runner& runner);

  std::string executable() override;
  base::RunResult run(const std::vector<std::string>& args) override;
  Master master(const MasterHints& hints) override;
  ReloadResult reload(const MasterHints& hints,
                      const std::optional<Generation>& generation) override;
  std::optional<std::string> servedGeneration(int port) override;
  bool signal(pid_t master) override;

 private:
  // The master named by the pid file: its pid when it is an nginx process
  // that runs (0 otherwise), and whether /proc shows its details.
  pid_t masterPid(const MasterHints& hints, std::string* why) const;

  const std::string configured_;
  const HostPaths paths_;
  const std::chrono::milliseconds reloadWait_;
  base::Runner& runner_;
};

// The flags a master was started with, from its /proc/PID/cmdline as nginx
// rewrites it ("nginx: master process /usr/sbin/nginx -p /x/ -c /x/n.conf
// -g daemon on;"), or from a plain argument list. Pure.
struct MasterFlags {
  std::string prefix;      // -p
  std::string conf;        // -c
  std::string errorLog;    // -e
  std::string directives;  // -g
};
MasterFlags parseMasterFlags(std::string_view cmdline);

// The error_log a -g text names (first), or "". Pure.
std::string errorLogOfDirectives(std::string_view directives);

}  // namespace agent::nginx
