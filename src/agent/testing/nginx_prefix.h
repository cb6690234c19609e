#pragma once

#include "agent/testing/temp_dir.h"

// Test-only: the host's real nginx (/usr/sbin/nginx) run under a private
// prefix in a temporary directory, so unit tests never touch /etc/nginx and
// can run in parallel. Header-only because unit tests are collected from
// *_test.cpp files alone.

#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"

namespace agent::testing {

inline constexpr const char* kRealNginx = "/usr/sbin/nginx";

inline std::string readFileOrEmpty(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeFileOrDie(const std::string& path, const std::string& content, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

// A loopback TCP port that was free a moment ago.
inline int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// Layout of PREFIX:
//   nginx.conf      pid, error log and temp paths inside PREFIX; the http
//                   block holds httpBody (by default: include PREFIX/conf.d/*.conf)
//   conf.d/default.conf   a server on 127.0.0.1:port() with a server_name
//   bin/nginx       the wrapper handed to the agent: appends its arguments as
//                   one line to runs.log, runs the real nginx with -p/-c/-e
//                   for this prefix, then runs PREFIX/after-run with the same
//                   arguments when that file is executable (a hook for tests
//                   that must change the configuration between nginx runs)
class NginxPrefix {
 public:
  NginxPrefix() : dir_("zentrop-nginx"), port_(freeLoopbackPort()) {
    const std::string& p = dir_.path();
    std::filesystem::create_directories(p + "/conf.d");
    std::filesystem::create_directories(p + "/tmp");
    writeFileOrDie(p + "/conf.d/default.conf",
                   "server {\n    listen 127.0.0.1:" + std::to_string(port_) +
                       ";\n    server_name default.test;\n    return 200 \"ok\\n\";\n}\n");
    writeNginxConf("    include " + p + "/conf.d/*.conf;\n");
    writeFileOrDie(wrapper(),
                   "#!/bin/sh\n"
                   "printf '%s\\n' \"$*\" >> '" + p + "/runs.log'\n" +
                       kRealNginx + " -p '" + p + "/' -c '" + p + "/nginx.conf' -e '" + p +
                       "/error.log' \"$@\"\n"
                       "rc=$?\n"
                       "if [ -x '" + p + "/after-run' ]; then '" + p + "/after-run' \"$@\"; fi\n"
                       "exit $rc\n",
                   0755);
  }
  ~NginxPrefix() { stop(); }
  NginxPrefix(const NginxPrefix&) = delete;
  NginxPrefix& operator=(const NginxPrefix&) = delete;

  const std::string& dir() const { return dir_.path(); }
  std::string path(const std::string& rel) const { return dir_.sub(rel); }
  std::string confD() const { return path("conf.d"); }
  std::string wrapper() const { return path("bin/nginx"); }
  int port() const { return port_; }

  // Rewrites nginx.conf with httpBody inside its http block.
  void writeNginxConf(const std::string& httpBody) const {
    const std::string& p = dir();
    writeFileOrDie(p + "/nginx.conf",
                   "worker_processes 1;\n"
                   "error_log " + p + "/error.log;\n"
                   "pid " + p + "/nginx.pid;\n"
                   "events { worker_connections 64; }\n"
                   "http {\n"
                   "    access_log off;\n"
                   "    client_body_temp_path " + p + "/tmp/body;\n"
                   "    proxy_temp_path " + p + "/tmp/proxy;\n"
                   "    fastcgi_temp_path " + p + "/tmp/fastcgi;\n"
                   "    uwsgi_temp_path " + p + "/tmp/uwsgi;\n"
                   "    scgi_temp_path " + p + "/tmp/scgi;\n" +
                       httpBody + "}\n");
  }

  // Installs a shell hook run by the wrapper after every nginx run.
  void setAfterRun(const std::string& script) const {
    writeFileOrDie(path("after-run"), "#!/bin/sh\n" + script, 0755);
  }

  // The wrapper's argument lines, oldest first.
  std::vector<std::string> runs() const {
    std::vector<std::string> out;
    std::istringstream in(readFileOrEmpty(path("runs.log")));
    for (std::string line; std::getline(in, line);) {
      out.push_back(line);
    }
    return out;
  }
  int countRuns(const std::string& args) const {
    int n = 0;
    for (const auto& r : runs()) {
      n += r == args ? 1 : 0;
    }
    return n;
  }
  void clearRuns() const { ::unlink(path("runs.log").c_str()); }

  // Starts a daemonised master for this prefix; "" on success, else nginx's
  // output.
  std::string start() {
    base::RunResult r = base::runProgram({kRealNginx, "-p", dir() + "/", "-c", path("nginx.conf"),
                                          "-e", path("error.log")});
    if (!r.ok()) {
      return r.cause() + ": " + r.output;
    }
    for (int i = 0; i < 100 && masterPid() <= 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    started_ = masterPid() > 0;
    return started_ ? "" : "no pid file";
  }

  pid_t masterPid() const {
    std::string s = readFileOrEmpty(path("nginx.pid"));
    return s.empty() ? 0 : static_cast<pid_t>(std::atoi(s.c_str()));
  }
  bool masterAlive() const {
    pid_t pid = masterPid();
    return pid > 0 && ::kill(pid, 0) == 0;
  }

  // Fast shutdown of a master started here; waits until nginx removes its
  // pid file.
  void stop() {
    if (!started_) {
      return;
    }
    started_ = false;
    pid_t pid = masterPid();
    if (pid <= 0 || ::kill(pid, SIGTERM) != 0) {
      return;
    }
    for (int i = 0; i < 250 && masterPid() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  TempDir dir_;
  int port_;
  bool started_ = false;
};

}  // namespace agent::testing
