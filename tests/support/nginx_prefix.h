#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/temp_dir.h"

// The host's real nginx (/usr/sbin/nginx) run under a private prefix, so tests
// never touch /etc/nginx and can run in parallel.
namespace support {

inline constexpr const char* kRealNginx = "/usr/sbin/nginx";

// A loopback TCP port that was free a moment ago.
int freeLoopbackPort();

struct NginxOptions {
  // The prefix: an existing directory (traversable by www-data when workers
  // run as www-data); "" for a temporary directory owned by the object.
  std::string dir{};
  // The `user` directive; "" for none (workers run as the default user).
  std::string user{};
  // Listen port of the placeholder server in conf.d/default.conf on
  // 127.0.0.1: 0 for a free loopback port, < 0 for no placeholder. The
  // placeholder carries a server_name, so directory detection ranks conf.d
  // first and finds it loaded.
  int defaultServerPort = 0;
  // What the placeholder answers (the arguments of its `return`).
  std::string defaultServerReturn = "200 \"ok\\n\"";
  // Whether requests are logged to logs/access.log.
  bool accessLog = false;
  int workerConnections = 64;
  // Extra directives inside http { }, before the include of conf.d.
  std::string extraHttp;
};

// Layout of the prefix:
//   nginx.conf      pid, logs and temp paths inside the prefix; the http
//                   block holds extraHttp and `include PREFIX/conf.d/*.conf`
//                   (writeNginxConf replaces that body)
//   conf.d/default.conf   the placeholder server (see NginxOptions)
//   logs/           error.log (and access.log)
//   bin/nginx       the wrapper handed to the agent: appends its arguments as
//                   one line to runs.log; runs PREFIX/before-run with the same
//                   arguments when that file is executable (its output goes
//                   to before-run.log) and, when it fails, exits with its
//                   status without running nginx (a hook for tests that act
//                   while the agent waits for nginx, or make a run fail);
//                   runs the real nginx with -p/-c/-e for this prefix, then
//                   PREFIX/after-run with the same arguments when that file
//                   is executable (a hook for tests that must change the
//                   configuration between nginx runs); exits with nginx's
//                   status
class NginxPrefix {
 public:
  // Lays out the prefix; throws when it cannot.
  explicit NginxPrefix(NginxOptions opts = {});
  ~NginxPrefix();  // stops a master started here
  NginxPrefix(const NginxPrefix&) = delete;
  NginxPrefix& operator=(const NginxPrefix&) = delete;

  const std::string& dir() const { return dir_; }
  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }
  std::string confPath() const { return path("nginx.conf"); }
  std::string confDir() const { return path("conf.d"); }
  std::string logDir() const { return path("logs"); }
  std::string wrapper() const { return path("bin/nginx"); }
  // The placeholder server's port (0 without one).
  int port() const { return port_; }

  // Rewrites nginx.conf with httpBody inside its http block.
  void writeNginxConf(const std::string& httpBody) const;
  // Installs a shell hook run by the wrapper before every nginx run.
  void setBeforeRun(const std::string& script) const;
  // Installs a shell hook run by the wrapper after every nginx run.
  void setAfterRun(const std::string& script) const;

  // The wrapper's argument lines, oldest first.
  std::vector<std::string> runs() const;
  int countRuns(const std::string& args) const;
  void clearRuns() const;

  // Runs the wrapper with args (e.g. {"-t"}), output merged into out.
  Finished run(const std::vector<std::string>& args) const;

  // Starts a daemonised master for this prefix (not through the wrapper, so
  // runs() stays empty) and waits for its pid file; "" on success, else the
  // error text with nginx's output.
  std::string start();
  // Fast shutdown (SIGTERM) of a master started here, waiting until it is
  // gone.
  void stop();
  bool running() const { return started_; }
  // The master's pid as the pid file says now (it survives reloads); 0 when
  // there is none.
  pid_t masterPid() const;
  bool masterAlive() const;

 private:
  std::unique_ptr<TempDir> own_;
  std::string dir_;
  NginxOptions opts_;
  int port_ = 0;
  bool started_ = false;
};

}  // namespace support
