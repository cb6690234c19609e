#include "agent/nginx/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "agent/nginx/dump.h"
#include "agent/nginx/generation.h"
#include "agent/nginx/nginx.h"
#include "base/file.h"
#include "base/text.h"

namespace agent {

namespace fs = std::filesystem;

namespace {

using base::DirEntry;

// The master's complaint after a reload signal is among the first lines it
// writes.
constexpr int64_t kLogReadMax = 1 << 20;

constexpr const char* kReloadMissing =
    "未找到 nginx 可执行文件：请先在「公网反代」页安装 Nginx，或用 ZENTROP_AGENT_NGINX_BIN "
    "指定路径";

// A step reads a few small /proc files; a fine step lets the reply follow the
// old workers' retirement closely.
constexpr auto kReloadPoll = std::chrono::milliseconds(2);
// While the master still parses (no new workers yet), the step grows with the
// wait up to this, by a twentieth of the time waited: a parse of 10,000
// routes takes seconds, and polling /proc every 2 ms through it burns CPU for
// nothing.
constexpr auto kReloadPollMax = std::chrono::milliseconds(50);
// nginx retries a failed bind every 500 ms; a refusal counts as over once the
// master has written no complaint for longer than that, so its last lines do
// not fall into the next reload's window.
constexpr auto kComplaintQuiet = std::chrono::milliseconds(700);
// A master still busy at the end of the reload wait (its CPU time grew since
// the wait began or was last extended) is parsing a large configuration, not
// refusing it: the wait starts again, up to this long in all.
constexpr auto kReloadWaitCeiling = std::chrono::minutes(10);
// One question to the generation server: it answers from memory.
constexpr auto kGenerationAsk = std::chrono::milliseconds(500);

// The CPU time (user and system clock ticks) of the process whose /proc
// entry is procEntry; nullopt when its stat file cannot be read.
std::optional<unsigned long long> cpuTicks(const std::string& procEntry) {
  auto text = base::readFile(procEntry + "/stat");
  if (!text) {
    return std::nullopt;
  }
  const size_t close = text->rfind(')');
  if (close == std::string::npos) {
    return std::nullopt;
  }
  // After the name: state(3) ... utime(14) stime(15).
  std::vector<std::string_view> f = base::fields(std::string_view(*text).substr(close + 1));
  long long user = 0, system = 0;
  if (f.size() < 13 || !base::parseInt64(f[11], &user) || !base::parseInt64(f[12], &system)) {
    return std::nullopt;
  }
  return static_cast<unsigned long long>(user + system);
}

bool commIsNginx(const std::string& procEntry) {
  auto comm = base::readFile(procEntry + "/comm");
  return comm && base::trimSpace(*comm) == "nginx";
}

// The process of procEntry runs nginx: its executable's base name mentions
// nginx (" (deleted)" after an upgrade keeps it so), or its comm is "nginx".
bool isNginxProcess(const std::string& procEntry) {
  std::error_code ec;
  fs::path target = fs::read_symlink(procEntry + "/exe", ec);
  if (!ec && base::contains(target.filename().string(), "nginx")) {
    return true;
  }
  return commIsNginx(procEntry);
}

// Usable configured executable: the trimmed text, or "" when it is not usable.
std::string usableConfigured(base::Runner& runner, const std::string& configured) {
  std::string name(base::trimSpace(configured));
  if (name.empty()) {
    return "";
  }
  if (name[0] == '/') {
    struct stat st;
    return ::stat(name.c_str(), &st) == 0 ? name : "";
  }
  return runner.lookPath(name).empty() ? "" : name;
}

// Clock ticks since boot, the unit of a process's start time in /proc.
unsigned long long bootTicks() {
  struct timespec ts;
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  const long hz = ::sysconf(_SC_CLK_TCK);
  return static_cast<unsigned long long>(ts.tv_sec) * hz +
         static_cast<unsigned long long>(ts.tv_nsec) * hz / 1000000000ULL;
}

// The children of parent with their start times. The kernel's own list when
// it keeps one, else a walk over every process.
std::vector<std::pair<pid_t, unsigned long long>> childrenOf(pid_t parent,
                                                             const std::string& procDir) {
  std::vector<std::pair<pid_t, unsigned long long>> out;
  std::vector<std::string> candidates;
  const std::string own = procDir + "/" + std::to_string(parent);
  if (auto list = base::readFile(own + "/task/" + std::to_string(parent) + "/children")) {
    for (std::string_view f : base::fields(*list)) {
      candidates.emplace_back(f);
    }
  } else if (auto entries = base::listDir(procDir)) {
    for (const DirEntry& e : *entries) {
      candidates.push_back(e.name);
    }
  }
  for (const std::string& name : candidates) {
    long long pid;
    if (!base::parseInt64(name, &pid)) {
      continue;
    }
    auto stat = base::readFile(procDir + "/" + name + "/stat");
    pid_t ppid;
    unsigned long long start;
    if (stat && nginx::parseProcStat(*stat, &ppid, &start) && ppid == parent) {
      out.emplace_back(static_cast<pid_t>(pid), start);
    }
  }
  return out;
}

// What was appended to path since offset (from the start when it shrank), at
// most kLogReadMax bytes: only the new end of the file is read, however large
// the log has grown.
std::string readFrom(const std::string& path, int64_t offset) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return "";
  }
  std::string out;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (st.st_size < offset) {
      offset = 0;
    }
    out.resize(static_cast<size_t>(std::min<int64_t>(st.st_size - offset, kLogReadMax)));
    size_t got = 0;
    while (got < out.size()) {
      ssize_t n = ::pread(fd, out.data() + got, out.size() - got, offset + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        break;
      }
      got += static_cast<size_t>(n);
    }
    out.resize(got);
  }
  ::close(fd);
  return out;
}

int64_t fileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// Every process of before is gone, or is no worker, or is a worker that took
// the signal to stop (nginx renames it "worker process is shutting down" as it
// closes its listening sockets).
bool oldWorkersStopped(const std::set<pid_t>& before, const std::string& procDir) {
  for (pid_t pid : before) {
    auto cmdline = base::readFile(procDir + "/" + std::to_string(pid) + "/cmdline");
    if (!cmdline) {
      continue;
    }
    if (base::contains(*cmdline, "worker process") && !base::contains(*cmdline, "shutting down")) {
      return false;
    }
  }
  return true;
}

// path is a regular file, or a link (through links) to one. A step through
// /dev or /proc means no file: /dev/stderr is the stream of whoever opens
// it, and the agent's own stream is not the master's.
bool regularThroughLinks(std::string path) {
  for (int hops = 0; hops < 16; ++hops) {
    if (base::startsWith(path, "/dev/") || base::startsWith(path, "/proc/")) {
      return false;
    }
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      return false;
    }
    if (S_ISREG(st.st_mode)) {
      return true;
    }
    std::error_code ec;
    const fs::path target = fs::read_symlink(path, ec);
    if (!S_ISLNK(st.st_mode) || ec) {
      return false;
    }
    path = (target.is_absolute() ? target : fs::path(base::pathDir(path)) / target)
               .lexically_normal()
               .string();
  }
  return false;
}

// The flags nginx takes an argument for, as one letter.
bool takesArgument(char c) { return c == 'p' || c == 'c' || c == 'e' || c == 'g' || c == 's'; }

}  // namespace

std::string nginxBinaryPath(base::Runner& runner, const std::string& configured,
                            const std::string& procDir) {
  if (std::string usable = usableConfigured(runner, configured); !usable.empty()) {
    return usable;
  }
  auto entries = base::listDir(procDir);
  if (!entries) {
    return "";
  }
  for (const DirEntry& e : *entries) {
    if (!e.isDir) {
      continue;
    }
    std::string dir = procDir + "/" + e.name;
    if (!commIsNginx(dir)) {
      continue;
    }
    std::error_code ec;
    fs::path target = fs::read_symlink(dir + "/exe", ec);
    if (!ec && base::contains(base::toLower(target.string()), "nginx")) {
      return target.string();
    }
  }
  return "";
}

bool nginxRunning(const std::string& procDir) {
  auto entries = base::listDir(procDir);
  if (!entries) {
    return false;
  }
  for (const DirEntry& e : *entries) {
    long long pid;
    if (e.isDir && base::parseInt64(e.name, &pid) && commIsNginx(procDir + "/" + e.name)) {
      return true;
    }
  }
  return false;
}

std::string parseNginxVersion(std::string_view output) {
  static constexpr std::string_view kMarker = "nginx version: ";
  std::string_view out = base::trimSpace(output);
  size_t i = out.find(kMarker);
  if (i == std::string_view::npos) {
    return std::string(out);
  }
  return std::string(base::trimSpace(out.substr(i + kMarker.size())));
}

std::string nginxVersion(base::Runner& runner, const std::string& path) {
  return parseNginxVersion(runner.run({path, "-v"}).output);
}

namespace nginx {

base::Result<void> ReloadResult::result() const {
  if (ok()) {
    return {};
  }
  return base::fail(error);
}

BuildPaths parseBuildPaths(std::string_view output) {
  BuildPaths b;
  for (std::string_view f : base::fields(output)) {
    for (auto [key, target] : {std::pair<std::string_view, std::string*>{"--prefix=", &b.prefix},
                               {"--pid-path=", &b.pid},
                               {"--error-log-path=", &b.errorLog}}) {
      if (base::startsWith(f, key)) {
        *target = std::string(f.substr(key.size()));
      }
    }
  }
  return b;
}

MasterFlags parseMasterFlags(std::string_view cmdline) {
  // nginx writes its title over its arguments: "nginx: master process "
  // and the arguments it was started with, joined by spaces; a plain
  // argument list is separated by NULs.
  std::string text(cmdline);
  std::replace(text.begin(), text.end(), '\0', ' ');
  std::string_view rest = text;
  if (const size_t at = rest.find("master process "); at != std::string_view::npos) {
    rest.remove_prefix(at + std::string_view("master process ").size());
  }
  std::vector<std::string_view> words = base::fields(rest);
  MasterFlags f;
  auto target = [&](char c) -> std::string* {
    switch (c) {
      case 'p':
        return &f.prefix;
      case 'c':
        return &f.conf;
      case 'e':
        return &f.errorLog;
      case 'g':
        return &f.directives;
      default:
        return nullptr;
    }
  };
  // The first word is the executable.
  for (size_t i = 1; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (w.size() < 2 || w[0] != '-' || !takesArgument(w[1])) {
      continue;
    }
    std::string* out = target(w[1]);
    std::string value(w.substr(2));
    if (value.empty() && i + 1 < words.size()) {
      value = std::string(words[++i]);
    }
    // -g directives hold spaces: they run to the next flag.
    if (w[1] == 'g') {
      while (i + 1 < words.size() &&
             !(words[i + 1].size() >= 2 && words[i + 1][0] == '-' &&
               std::string_view("pcegsqtTvVh?").find(words[i + 1][1]) != std::string_view::npos)) {
        value += " " + std::string(words[++i]);
      }
    }
    if (out != nullptr) {
      *out = std::move(value);
    }
  }
  return f;
}

std::string errorLogOfDirectives(std::string_view directives) {
  for (std::string_view d : base::split(directives, ';')) {
    std::vector<std::string_view> w = base::fields(d);
    if (w.size() >= 2 && w[0] == "error_log") {
      return std::string(w[1]);
    }
  }
  return "";
}

SystemProcess::SystemProcess(const Config& cfg, const HostPaths& paths, base::Runner& runner)
    : configured_(cfg.NginxBinary),
      paths_(paths),
      reloadWait_(cfg.NginxReloadWait),
      runner_(runner) {}

std::string SystemProcess::executable() {
  if (std::string usable = usableConfigured(runner_, configured_); !usable.empty()) {
    return usable;
  }
  for (const std::string& p : paths_.NginxInstallPaths) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) {
      return p;
    }
  }
  return nginxBinaryPath(runner_, "", paths_.ProcDir);
}

base::RunResult SystemProcess::run(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {executable()};
  argv.insert(argv.end(), args.begin(), args.end());
  return runner_.run(argv);
}

std::optional<std::string> SystemProcess::servedGeneration(int port) {
  return fetchGeneration(port, kGenerationAsk);
}

bool SystemProcess::signal(pid_t master) { return master > 0 && ::kill(master, SIGHUP) == 0; }

pid_t SystemProcess::masterPid(const MasterHints& hints, std::string* why) const {
  long long master = 0;
  auto pidText =
      hints.pidFile.empty() ? base::Result<std::string>() : base::readFile(hints.pidFile);
  if (!pidText || !base::parseInt64(base::trimSpace(*pidText), &master) || master <= 0) {
    *why = "no pid file names a master";
    return 0;
  }
  const std::string procEntry = paths_.ProcDir + "/" + std::to_string(master);
  struct stat st;
  if (::stat((procEntry + "/stat").c_str(), &st) != 0 || !isNginxProcess(procEntry) ||
      ::kill(static_cast<pid_t>(master), 0) != 0) {
    *why = "the pid file names no running nginx process";
    return 0;
  }
  return static_cast<pid_t>(master);
}

Master SystemProcess::master(const MasterHints& hints) {
  Master m;
  m.pid = masterPid(hints, &m.why);
  if (m.pid == 0) {
    return m;
  }
  auto cmdline = base::readFile(paths_.ProcDir + "/" + std::to_string(m.pid) + "/cmdline");
  if (!cmdline) {
    m.why = "the master's command line cannot be read";
    return m;
  }
  const MasterFlags flags = parseMasterFlags(*cmdline);
  const std::string prefix = !flags.prefix.empty() ? flags.prefix : hints.build.prefix;
  auto absolute = [&](const std::string& p) {
    return p.empty() || p[0] == '/' || prefix.empty() ? p : base::pathJoin(prefix, p);
  };
  if (!flags.conf.empty() && !hints.mainFile.empty() &&
      fs::path(absolute(flags.conf)).lexically_normal() !=
          fs::path(hints.mainFile).lexically_normal()) {
    m.why = "the master reads " + absolute(flags.conf) + ", not " + hints.mainFile;
    return m;
  }
  // nginx's order: a -g directive and the configuration's main level name
  // the log; without one, -e, else the path built in.
  std::string log = errorLogOfDirectives(flags.directives);
  if (log.empty()) {
    log = hints.errorLog;
  }
  if (log.empty() && !hints.errorLogKnown) {
    m.why = "a main-level include may name the error log";
    return m;
  }
  if (log.empty()) {
    log = !flags.errorLog.empty() ? flags.errorLog : hints.build.errorLog;
  }
  if (log.empty() || log == "stderr" || base::startsWith(log, "syslog:") ||
      base::startsWith(log, "memory:")) {
    m.why = "the error log is no file: " + (log.empty() ? std::string("unknown") : log);
    return m;
  }
  const std::string path = fs::path(absolute(log)).lexically_normal().string();
  if (!regularThroughLinks(path)) {
    m.why = "the error log " + path + " is no regular file";
    return m;
  }
  m.errorLog = path;
  return m;
}

ReloadResult SystemProcess::reload(const MasterHints& hints,
                                   const std::optional<Generation>& generation) {
  const std::string exe = executable();
  if (exe.empty()) {
    return {ReloadEnd::kNotDelivered, base::Error::notFound(kReloadMissing), {}};
  }
  const auto waitStart = std::chrono::steady_clock::now();
  auto deadline = waitStart + reloadWait_;
  auto served = [&] {
    return generation && servedGeneration(generation->port) == generation->expected;
  };
  // After `nginx -s reload`, only the generation tells when the master took
  // the files; without one, the signal is all there is to know.
  auto awaitGeneration = [&]() -> ReloadResult {
    while (generation && !served()) {
      if (std::chrono::steady_clock::now() >= deadline) {
        return {
            ReloadEnd::kRefused,
            base::Error::external(exe + ": reload refused: the new configuration was not " +
                                  "served within " + std::to_string(reloadWait_.count()) + " ms"),
            {}};
      }
      std::this_thread::sleep_for(kReloadPollMax);
    }
    return {};
  };
  // The signalling process of `nginx -s reload` parses the configuration once
  // more only to find the pid file; the view already names it.
  auto byCommand = [&]() -> ReloadResult {
    if (auto r = base::runCommand(runner_, exe, {"-s", "reload"}); !r) {
      return {ReloadEnd::kNotDelivered, r.error(), {}};
    }
    return awaitGeneration();
  };
  long long master = 0;
  auto pidText =
      hints.pidFile.empty() ? base::Result<std::string>() : base::readFile(hints.pidFile);
  if (!pidText || !base::parseInt64(base::trimSpace(*pidText), &master) || master <= 0) {
    return byCommand();
  }
  // A pid file left by a crash may name a process that reused the number:
  // only an nginx process is signalled. nginx's own command would signal the
  // same pid, so a process seen to be another program gets nothing: no
  // master runs. One this process cannot see is left to nginx's command.
  const std::string procEntry = paths_.ProcDir + "/" + std::to_string(master);
  if (struct stat seen; ::stat(procEntry.c_str(), &seen) != 0) {
    return byCommand();
  }
  if (!isNginxProcess(procEntry)) {
    return {ReloadEnd::kNotDelivered,
            base::Error::external(hints.pidFile + " names process " + std::to_string(master) +
                                  ", which is not nginx: no nginx master to reload"),
            {}};
  }
  // A master whose process details cannot be read cannot be watched: a
  // delivered signal is all there is to know, as with `nginx -s reload`.
  struct stat procStat;
  const bool watchable = ::stat((procEntry + "/stat").c_str(), &procStat) == 0;
  const std::string logFile = watchable ? this->master(hints).errorLog : std::string();
  std::set<pid_t> before;
  for (const auto& [pid, start] : childrenOf(static_cast<pid_t>(master), paths_.ProcDir)) {
    before.insert(pid);
  }
  const int64_t offset = logFile.empty() ? 0 : fileSize(logFile);
  const unsigned long long signalled = bootTicks();
  if (::kill(static_cast<pid_t>(master), SIGHUP) != 0) {
    // A stale pid file: nginx's own command gives the answer it always gave.
    return byCommand();
  }
  ReloadResult applied{ReloadEnd::kApplied, {}, {}, static_cast<pid_t>(master)};
  if (!watchable) {
    ReloadResult r = awaitGeneration();
    r.master = applied.master;
    return r;
  }
  std::optional<unsigned long long> busyMark = cpuTicks(procEntry);
  std::string complaint;
  std::string level;
  std::string seen;
  auto quietSince = std::chrono::steady_clock::now();
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    bool started = false;
    if (generation) {
      // Only this change's generation is this change's verdict: workers a
      // reload someone else sent just before start all the same.
      started = served();
    } else {
      for (const auto& [pid, start] : childrenOf(static_cast<pid_t>(master), paths_.ProcDir)) {
        if (start >= signalled && !before.contains(pid)) {
          started = true;
          break;
        }
      }
    }
    // New workers mean the master applied the configuration; the old ones
    // still accept connections until they have taken the master's signal to
    // stop, so the change is served once each of them is gone or says it is
    // shutting down (or the wait is over: applied all the same).
    if (started && (oldWorkersStopped(before, paths_.ProcDir) || now >= deadline)) {
      return applied;
    }
    if (!logFile.empty() && !started) {
      std::string text = readFrom(logFile, offset);
      if (text.size() != seen.size()) {
        seen = std::move(text);
        std::string l;
        if (std::string c = masterComplaint(seen, static_cast<pid_t>(master), &l); !c.empty()) {
          if (complaint.empty()) {
            complaint = c;
            level = l;
          }
          quietSince = now;
        }
      }
    }
    if (!started && !complaint.empty() &&
        (now - quietSince >= kComplaintQuiet || now >= deadline)) {
      return {ReloadEnd::kRefused, base::Error::external(exe + ": reload refused: " + complaint),
              "nginx: [" + level + "] " + complaint, applied.master};
    }
    if (now >= deadline && !started && complaint.empty() &&
        now - waitStart + reloadWait_ <= kReloadWaitCeiling) {
      // Still parsing: a configuration of thousands of routes takes the
      // master longer than the wait on a small machine.
      if (std::optional<unsigned long long> cpu = cpuTicks(procEntry);
          cpu && busyMark && *cpu > *busyMark) {
        busyMark = cpu;
        deadline = now + reloadWait_;
        continue;
      }
    }
    if (now >= deadline && !started) {
      if (::kill(static_cast<pid_t>(master), 0) != 0) {
        return {ReloadEnd::kNotDelivered,
                base::Error::external(exe + ": the master process " + std::to_string(master) +
                                      " ended after the reload signal"),
                {},
                applied.master};
      }
      return {
          ReloadEnd::kRefused,
          base::Error::external(
              exe + ": reload refused: no " +
              (generation ? std::string("answer of the new configuration")
                          : std::string("new worker processes")) +
              " within " +
              std::to_string(
                  std::chrono::duration_cast<std::chrono::milliseconds>(now - waitStart).count()) +
              " ms"),
          {},
          applied.master};
    }
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - waitStart);
    std::this_thread::sleep_for(
        started ? kReloadPoll
                : std::clamp<std::chrono::milliseconds>(waited / 20, kReloadPoll, kReloadPollMax));
  }
}

}  // namespace nginx

}  // namespace agent
