/*
 * A private nginx prefix is laid out on disk: the directories, nginx.conf, an optional placeholder
 * server and a shell wrapper that logs and hooks every run. The host nginx is then driven against
 * that prefix. The constructor builds the whole layout and throws when it cannot. run goes through
 * the wrapper, whose log runs() reads back, while start launches nginx directly. start, stop,
 * masterPid and masterAlive share no state but the pid file and started_; the destructor calls
 * stop.
 */
#include "support/nginx_prefix.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/unique_fd.h"

namespace support {

int freeLoopbackPort() {
  // Binding to port 0 lets the kernel choose, and getsockname reads the choice back. The socket
  // closes on return, so another process may take the port before nginx binds it.
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    return ntohs(a.sin_port);
  }
  // Reached when socket, bind or getsockname fails; callers then get 0.
  return 0;
}

NginxPrefix::NginxPrefix(NginxOptions opts) : opts_(std::move(opts)) {
  if (opts_.dir.empty()) {
    // own_ keeps the temporary directory alive for as long as the object.
    own_ = std::make_unique<TempDir>("zentrop-nginx");
    dir_ = own_->path();
  } else {
    dir_ = opts_.dir;
  }
  // The empty suffix creates the prefix itself before its subdirectories.
  for (const char* d : {"", "/conf.d", "/logs", "/temp", "/bin"}) {
    if (!makeDirs(dir_ + d)) {
      throw std::runtime_error("cannot create " + dir_ + d);
    }
  }
  const std::string& p = dir_;
  // extraHttp comes before the include, so its directives precede every server block from conf.d.
  writeNginxConf(opts_.extraHttp + "    include " + p + "/conf.d/*.conf;\n");
  bool ok = true;
  if (opts_.defaultServerPort >= 0) {
    // 0 asks for a free loopback port. A negative value skips this branch, leaving port_ at 0 and
    // writing no default.conf.
    port_ = opts_.defaultServerPort > 0 ? opts_.defaultServerPort : freeLoopbackPort();
    ok = writeFile(confDir() + "/default.conf",
                   "server {\n    listen 127.0.0.1:" + std::to_string(port_) +
                       ";\n    server_name default.test;\n    return " + opts_.defaultServerReturn +
                       ";\n}\n");
  }
  // The script logs "$*", all arguments joined by spaces, as one line. A failing before-run stops
  // it through "|| exit $?". nginx's status is saved in rc before after-run runs, so the hook
  // cannot change the wrapper's exit status. Prefix paths are wrapped in single quotes.
  ok = ok && writeFile(wrapper(),
                       "#!/bin/sh\n"
                       "printf '%s\\n' \"$*\" >> '" +
                           p +
                           "/runs.log'\n"
                           "if [ -x '" +
                           p + "/before-run' ]; then '" + p + "/before-run' \"$@\" >> '" + p +
                           "/before-run.log' 2>&1 || exit $?; fi\n" + kRealNginx + " -p '" + p +
                           "/' -c '" + confPath() + "' -e '" + logDir() +
                           "/error.log' \"$@\"\n"
                           "rc=$?\n"
                           "if [ -x '" +
                           p + "/after-run' ]; then '" + p +
                           "/after-run' \"$@\"; fi\n"
                           "exit $rc\n",
                       0755);
  if (!ok) {
    throw std::runtime_error("cannot lay out nginx prefix " + dir_);
  }
}

NginxPrefix::~NginxPrefix() { stop(); }

void NginxPrefix::writeNginxConf(const std::string& httpBody) const {
  const std::string& p = dir_;
  std::string conf;
  if (!opts_.user.empty()) {
    conf += "user " + opts_.user + ";\n";
  }
  conf +=
      "worker_processes 1;\n"
      "error_log " +
      p +
      "/logs/error.log;\n"
      "pid " +
      p +
      "/nginx.pid;\n"
      "events { worker_connections " +
      std::to_string(opts_.workerConnections) +
      "; }\n"
      "http {\n"
      "    access_log " +
      (opts_.accessLog ? p + "/logs/access.log" : std::string("off")) +
      ";\n"
      "    client_body_temp_path " +
      p +
      "/temp/body;\n"
      "    proxy_temp_path " +
      p +
      "/temp/proxy;\n"
      "    fastcgi_temp_path " +
      p +
      "/temp/fastcgi;\n"
      "    uwsgi_temp_path " +
      p +
      "/temp/uwsgi;\n"
      "    scgi_temp_path " +
      p + "/temp/scgi;\n" + httpBody + "}\n";
  if (!writeFile(confPath(), conf)) {
    throw std::runtime_error("cannot write " + confPath());
  }
}

void NginxPrefix::setBeforeRun(const std::string& script) const {
  // The result of writeFile is not checked here.
  writeFile(path("before-run"), "#!/bin/sh\n" + script, 0755);
}

void NginxPrefix::setAfterRun(const std::string& script) const {
  writeFile(path("after-run"), "#!/bin/sh\n" + script, 0755);
}

std::vector<std::string> NginxPrefix::runs() const {
  std::vector<std::string> out;
  std::istringstream in(readFile(path("runs.log")));
  for (std::string line; std::getline(in, line);) {
    out.push_back(line);
  }
  return out;
}

int NginxPrefix::countRuns(const std::string& args) const {
  int n = 0;
  for (const auto& r : runs()) {
    // Only whole lines equal to args count, in the space-joined form the wrapper writes.
    n += r == args ? 1 : 0;
  }
  return n;
}

// The wrapper's append recreates the log on its next run.
void NginxPrefix::clearRuns() const { ::unlink(path("runs.log").c_str()); }

Finished NginxPrefix::run(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {wrapper()};
  argv.insert(argv.end(), args.begin(), args.end());
  Finished f = runToEnd(argv, {});
  // stderr is appended after all of stdout, not interleaved with it.
  f.out += f.err;
  f.err.clear();
  return f;
}

std::string NginxPrefix::start() {
  // nginx daemonises, so this returns once the master has forked; the pid file is then awaited
  // separately.
  Finished f =
      runToEnd({kRealNginx, "-p", dir_ + "/", "-c", confPath(), "-e", logDir() + "/error.log"}, {});
  if (f.timedOut || !f.status.exited || f.status.code != 0) {
    return "nginx did not start (" + f.status.describe() + "): " + f.out + f.err;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polled every 10 ms for up to 10 seconds.
  while (masterPid() <= 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      return "nginx wrote no pid file; error.log: " + readFile(logDir() + "/error.log");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  started_ = true;
  return "";
}

void NginxPrefix::stop() {
  if (!started_) {
    return;
  }
  // started_ is cleared first, so a second stop or the destructor does nothing even when
  // signalling fails below.
  started_ = false;
  pid_t pid = masterPid();
  if (pid <= 0 || ::kill(pid, SIGTERM) != 0) {
    return;
  }
  // nginx removes its pid file on the way out. A process that adopted the
  // master (see becomeSubreaper) also reaps it; otherwise init does, which a
  // container's init may never do, so the pid file is what is waited for.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (masterPid() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // SIGKILL is sent only when the pid file outlived the 10-second wait.
  if (masterPid() > 0) {
    ::kill(pid, SIGKILL);
  }
  // A killed master cannot remove its pid file, so after SIGKILL this waits up to 5 s; after a
  // clean exit, 200 ms.
  waitGone(pid, masterPid() > 0 ? std::chrono::milliseconds(5000) : std::chrono::milliseconds(200));
}

pid_t NginxPrefix::masterPid() const {
  std::string s = readFile(path("nginx.pid"));
  // atoi stops at the trailing newline, and text that is not a number gives 0.
  return s.empty() ? 0 : static_cast<pid_t>(std::atoi(s.c_str()));
}

bool NginxPrefix::masterAlive() const {
  pid_t pid = masterPid();
  // Signal 0 sends nothing; it only checks that the process exists and can be signalled.
  return pid > 0 && ::kill(pid, 0) == 0;
}

}  // namespace support
