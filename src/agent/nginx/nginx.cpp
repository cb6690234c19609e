#include "agent/nginx/nginx.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <glob.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "agent/nginx/actor.h"
#include "agent/nginx/change.h"
#include "agent/nginx/confdir.h"
#include "base/file.h"
#include "base/log.h"
#include "base/text.h"
#include "fsutil/atomic_write.h"

namespace agent {

namespace fs = std::filesystem;

namespace {

using base::DirEntry;

constexpr auto kProbeTTL = std::chrono::seconds(30);
// The master's complaint after a reload signal is among the first lines it
// writes.
constexpr int64_t kLogReadMax = 1 << 20;

constexpr const char* kProbeMissing =
    "未找到 nginx 可执行文件（已尝试配置值、常见安装路径与运行中进程）";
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
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return "";
  }
  std::string out;
  struct stat st;
  if (::fstat(fd, &st) == 0) {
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

// A log path that is a file (not stderr, syslog or memory).
bool logIsFile(std::string_view p) {
  return !p.empty() && p != "stderr" && !base::startsWith(p, "syslog:") &&
         !base::startsWith(p, "memory:");
}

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

Nginx::Nginx(const Config& cfg, const HostPaths& paths, base::Runner& runner)
    : configured_(cfg.NginxBinary),
      paths_(paths),
      reloadWait_(cfg.NginxReloadWait),
      runner_(runner),
      confDir_(cfg.NginxConfDir, cfg.DataDir, paths, runner, [this] { return path(); }) {}

std::string Nginx::path() const {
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

NginxProbe Nginx::probe() {
  base::MutexLock lock(probeMu_);
  auto now = std::chrono::steady_clock::now();
  if (probeAt_ && now - *probeAt_ < kProbeTTL) {
    return probe_;
  }
  NginxProbe p;
  std::string exe(base::trimSpace(path()));
  if (!exe.empty()) {
    p.Path = exe;
    // The version is asked again only when the executable changed.
    std::vector<Stamp> exeStamp = stampAll({exe});
    if (version_.first != exeStamp) {
      version_ = {exeStamp, nginxVersion(runner_, exe)};
    }
    p.Version = version_.second;
    p.Running = nginxRunning(paths_.ProcDir);
    base::RunResult r;
    if (viewCurrent(exe)) {
      // A change tested exactly these files and nothing changed since.
      r.started = true;
      r.exitCode = 0;
    } else {
      r = runner_.run({exe, "-t"});
    }
    if (r.ok()) {
      p.OK = true;
    } else if (!r.started) {
      // Nothing was printed; the launcher's reason says why.
      p.Error = r.cause();
    } else if (r.expired.count() != 0) {
      // What it printed before it hung, after the deadline it missed.
      p.Error = exe + " -t: " + r.cause();
      if (std::string_view out = base::trimSpace(r.output); !out.empty()) {
        p.Error += ": " + std::string(out);
      }
    } else {
      p.Error = std::string(base::trimSpace(r.output));
    }
  } else {
    p.Missing = true;
    p.Error = kProbeMissing;
  }
  probe_ = p;
  probeAt_ = std::chrono::steady_clock::now();
  probeRunning_ = p.Running ? 1 : 0;
  return p;
}

void Nginx::invalidateProbe() {
  base::MutexLock lock(probeMu_);
  probeAt_.reset();
}

// A view shared with its readers. A view is megabytes at 10,000 routes, in
// tens of thousands of small pieces freed in whichever worker thread's arena
// held them, and the last reader lets it go at any time (a handler that
// held the old view through a change, after the new one was kept): the free
// pages go back to the system then, rather than stay as the peak for good.
namespace {
std::shared_ptr<DumpInfo> sharedView(DumpInfo info) {
  return std::shared_ptr<DumpInfo>(new DumpInfo(std::move(info)), [](DumpInfo* d) {
    delete d;
    ::malloc_trim(0);
  });
}
}  // namespace

base::Result<void> Nginx::test() {
  // Legacy version directories in the managed directory would be loaded by
  // an include with "*", so they are moved aside before every test. An empty
  // path cannot start and fails with the launcher's reason.
  migrateLegacyVersionDirs(confDir_.current());
  base::MutexLock lock(viewMu_);
  return refreshView(path());
}

base::Result<void> Nginx::refreshView(const std::string& exe) {
  base::RunResult r = runner_.run({exe, "-T"});
  if (!r.ok()) {
    view_.reset();
    return base::fail(base::Error::external(exe + ": " + r.cause() + ": " +
                                            std::string(base::trimSpace(r.output))));
  }
  keepView(sharedView(parseDump(std::move(r.output))), exe);
  return {};
}

namespace {
std::vector<PathState> statesOf(const std::vector<const std::string*>& paths) {
  std::vector<PathState> out;
  out.reserve(paths.size());
  for (const std::string* p : paths) {
    out.push_back(stateOf(*p));
  }
  return out;
}
}  // namespace

std::vector<const std::string*> Nginx::viewPaths() const {
  std::vector<const std::string*> out;
  if (!view_) {
    return out;
  }
  const DumpInfo& v = *view_;
  out.reserve(v.files.size() + viewDirs_.size() + v.loadedFiles.size());
  // v.files and v.loadedFiles view the first of equal strings of v.parts, in
  // the same order: the strings themselves are wanted, for their c_str().
  size_t k = 0;
  for (const DumpFile& f : v.parts) {
    if (k < v.files.size() && f.path.data() == v.files[k].data()) {
      out.push_back(&f.path);
      ++k;
    }
  }
  for (const std::string& d : viewDirs_) {
    out.push_back(&d);
  }
  k = 0;
  for (const DumpFile& f : v.parts) {
    for (const std::string& p : f.facts.loadedFiles()) {
      if (k < v.loadedFiles.size() && p.data() == v.loadedFiles[k].data()) {
        out.push_back(&p);
        ++k;
      }
    }
  }
  return out;
}

void Nginx::keepView(std::shared_ptr<DumpInfo> info, const std::string& exe) {
  view_ = std::move(info);
  viewDirs_ = includeDirs(view_->includes);
  const std::vector<const std::string*> paths = viewPaths();
  // Watched before they are stamped: a change in between shows as an event.
  // Without inotify every check stats every path (viewUnchanged()).
  viewUnwatched_ =
      viewWatch_.available() ? stampAll(viewWatch_.watch(paths)) : std::vector<Stamp>{};
  viewStates_ = statesOf(paths);
  viewExe_ = exe;
}

std::shared_ptr<DumpInfo> Nginx::assembledView(const std::vector<const std::string*>& paths,
                                               const std::vector<PathState>& now) {
  if (!view_ || view_->parts.empty() || now.size() != viewStates_.size() ||
      paths.size() != now.size()) {
    return nullptr;
  }
  const DumpInfo& old = *view_;
  std::unordered_map<std::string_view, size_t> stamps;
  for (size_t i = 0; i < paths.size(); ++i) {
    stamps.emplace(*paths[i], i);
  }
  auto changed = [&](const std::string& path) {
    viewMu_.assertHeld();  // held by the caller, for the lambda too
    auto it = stamps.find(path);
    return it == stamps.end() || now[it->second] != viewStates_[it->second];
  };
  // The files in nginx's reading order: those of the last view, each
  // include pattern whose directory changed matched again in place of the
  // files it matched before.
  std::vector<std::string> order;
  for (const DumpFile& f : old.parts) {
    order.push_back(f.path);
  }
  const std::vector<std::string> dirs = includeDirs(old.includes);
  for (const std::string& pattern : old.includes) {
    const std::string dir = base::pathDir(pattern);
    if (pattern.find_first_of("*?[") == std::string::npos || !changed(dir)) {
      continue;
    }
    size_t first = order.size(), last = 0;
    for (size_t i = 0; i < order.size(); ++i) {
      if (::fnmatch(pattern.c_str(), order[i].c_str(), FNM_PATHNAME | FNM_PERIOD) == 0) {
        first = std::min(first, i);
        last = i;
      }
    }
    if (first == order.size()) {
      // Where the include stands in its file is not known here.
      return nullptr;
    }
    for (size_t i = first; i <= last; ++i) {
      if (::fnmatch(pattern.c_str(), order[i].c_str(), FNM_PATHNAME | FNM_PERIOD) != 0) {
        return nullptr;
      }
    }
    glob_t g{};
    const int rc = ::glob(pattern.c_str(), 0, nullptr, &g);
    std::vector<std::string> now;
    if (rc == 0) {
      for (size_t i = 0; i < g.gl_pathc; ++i) {
        now.emplace_back(g.gl_pathv[i]);
      }
    }
    ::globfree(&g);
    if (rc != 0 && rc != GLOB_NOMATCH) {
      return nullptr;
    }
    order.erase(order.begin() + static_cast<std::ptrdiff_t>(first),
                order.begin() + static_cast<std::ptrdiff_t>(last) + 1);
    order.insert(order.begin() + static_cast<std::ptrdiff_t>(first), now.begin(), now.end());
  }
  std::unordered_map<std::string_view, const DumpFile*> known;
  for (const DumpFile& f : old.parts) {
    known.emplace(f.path, &f);
  }
  // Bodies read now live here until assembleDump has copied them.
  std::vector<std::string> read;
  read.reserve(order.size());
  std::vector<FileFacts> parsed;
  parsed.reserve(order.size());
  std::vector<DumpPart> parts;
  parts.reserve(order.size());
  for (const std::string& path : order) {
    auto it = known.find(path);
    if (it != known.end() && !changed(path)) {
      parts.push_back({path, old.body(*it->second), &it->second->facts});
      continue;
    }
    // A file that names other files would change the order itself.
    if (it != known.end() && !it->second->facts.includes().empty()) {
      return nullptr;
    }
    auto text = base::readFile(path);
    if (!text) {
      return nullptr;
    }
    read.push_back(std::move(*text));
    parsed.push_back(parseFileFacts(read.back()));
    if (!parsed.back().includes().empty()) {
      return nullptr;
    }
    parts.push_back({path, read.back(), &parsed.back()});
  }
  // Files that left the view and named others change the order too.
  for (const DumpFile& f : old.parts) {
    if (!f.facts.includes().empty() &&
        std::find(order.begin(), order.end(), f.path) == order.end()) {
      return nullptr;
    }
  }
  return sharedView(assembleDump(parts));
}

base::Result<void> Nginx::parse() {
  migrateLegacyVersionDirs(confDir_.current());
  const std::string exe = path();
  base::MutexLock lock(viewMu_);
  if (view_ && viewExe_ == exe) {
    // The events are read before the stat, as in viewUnchanged().
    if (viewWatch_.available() && !viewWatch_.eventsPending() && unchanged(viewUnwatched_)) {
      return {};
    }
    // One stat of each path answers both whether anything changed and
    // what did.
    const std::vector<const std::string*> paths = viewPaths();
    const std::vector<PathState> now = statesOf(paths);
    if (now == viewStates_) {
      return {};
    }
    if (auto info = assembledView(paths, now)) {
      keepView(std::move(info), exe);
      return {};
    }
  }
  return refreshView(exe);
}

bool Nginx::viewCurrent(const std::string& exe) {
  base::MutexLock lock(viewMu_);
  return view_ && viewExe_ == exe && viewUnchanged();
}

bool Nginx::viewUnchanged() {
  // The events are read before the stat, so a change after it shows as the
  // next event.
  if (viewWatch_.eventsPending() || !viewWatch_.available()) {
    const std::vector<const std::string*> paths = viewPaths();
    if (paths.size() != viewStates_.size()) {
      return false;
    }
    for (size_t i = 0; i < paths.size(); ++i) {
      if (stateOf(*paths[i]) != viewStates_[i]) {
        return false;
      }
    }
    return true;
  }
  return unchanged(viewUnwatched_);
}

std::shared_ptr<const DumpInfo> Nginx::view() {
  std::string exe = path();
  if (exe.empty()) {
    return nullptr;
  }
  base::MutexLock lock(viewMu_);
  if (view_ && viewExe_ == exe && viewUnchanged()) {
    return view_;
  }
  if (!refreshView(exe)) {
    return nullptr;
  }
  return view_;
}

std::shared_ptr<const std::string> Nginx::dump() {
  auto v = view();
  if (!v) {
    return nullptr;
  }
  return std::shared_ptr<const std::string>(v, &v->text);
}

BuildPaths Nginx::buildPaths(const std::string& exe) {
  base::MutexLock lock(viewMu_);
  if (!build_ || build_->first != exe) {
    build_.emplace(exe, parseBuildPaths(runner_.run({exe, "-V"}).output));
  }
  return build_->second;
}

// Every process of before is gone, or is no worker, or is a worker that took
// the signal to stop (nginx renames it "worker process is shutting down" as it
// closes its listening sockets).
static bool oldWorkersStopped(const std::set<pid_t>& before, const std::string& procDir) {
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

std::pair<std::string, std::string> Nginx::masterFiles(const std::string& exe) {
  // The pid file and error log are read from the last view even when files
  // changed since: a change does not move them, and a fresh parse here would
  // cost as much as the reload itself.
  std::shared_ptr<const DumpInfo> v;
  {
    base::MutexLock lock(viewMu_);
    v = view_;
  }
  if (!v) {
    v = view();
  }
  const BuildPaths build = buildPaths(exe);
  auto absolute = [&](const std::string& p) {
    return p.empty() || p[0] == '/' || build.prefix.empty() ? p : base::pathJoin(build.prefix, p);
  };
  const std::string errorLog = v && !v->errorLog.empty() ? v->errorLog : build.errorLog;
  return {absolute(v && !v->pid.empty() ? v->pid : build.pid),
          logIsFile(errorLog) ? absolute(errorLog) : ""};
}

bool Nginx::masterJudges() {
  const std::string exe = path();
  if (exe.empty()) {
    return false;
  }
  const auto [pidFile, logFile] = masterFiles(exe);
  long long master = 0;
  auto pidText = pidFile.empty() ? base::Result<std::string>() : base::readFile(pidFile);
  if (logFile.empty() || !pidText || !base::parseInt64(base::trimSpace(*pidText), &master) ||
      master <= 0) {
    return false;
  }
  const std::string procEntry = paths_.ProcDir + "/" + std::to_string(master);
  struct stat st;
  return ::stat((procEntry + "/stat").c_str(), &st) == 0 && isNginxProcess(procEntry) &&
         ::kill(static_cast<pid_t>(master), 0) == 0;
}

ReloadResult Nginx::reload() {
  std::string exe = path();
  if (exe.empty()) {
    return {ReloadEnd::kNotDelivered, base::Error::notFound(kReloadMissing), {}};
  }
  // The signalling process of `nginx -s reload` parses the configuration once
  // more only to find the pid file; the view already names it.
  auto byCommand = [&]() -> ReloadResult {
    if (auto r = base::runCommand(runner_, exe, {"-s", "reload"}); !r) {
      return {ReloadEnd::kNotDelivered, r.error(), {}};
    }
    return {};
  };
  const auto [pidFile, logFile] = masterFiles(exe);
  long long master = 0;
  auto pidText = pidFile.empty() ? base::Result<std::string>() : base::readFile(pidFile);
  if (pidFile.empty() || !pidText || !base::parseInt64(base::trimSpace(*pidText), &master) ||
      master <= 0) {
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
            base::Error::external(pidFile + " names process " + std::to_string(master) +
                                  ", which is not nginx: no nginx master to reload"),
            {}};
  }
  // A master whose process details cannot be read cannot be watched: a
  // delivered signal is all there is to know, as with `nginx -s reload`.
  struct stat procStat;
  const bool watchable = ::stat((procEntry + "/stat").c_str(), &procStat) == 0;
  std::set<pid_t> before;
  for (const auto& [pid, start] : childrenOf(static_cast<pid_t>(master), paths_.ProcDir)) {
    before.insert(pid);
  }
  const int64_t offset = logFile.empty() ? 0 : fileSize(logFile);
  const unsigned long long signalled = bootTicks();
  lastMaster_ = static_cast<pid_t>(master);
  if (::kill(static_cast<pid_t>(master), SIGHUP) != 0) {
    // A stale pid file: nginx's own command gives the answer it always gave.
    return byCommand();
  }
  if (!watchable) {
    return {};
  }
  const auto waitStart = std::chrono::steady_clock::now();
  auto deadline = waitStart + reloadWait_;
  std::optional<unsigned long long> busyMark = cpuTicks(procEntry);
  std::string complaint;
  std::string level;
  std::string seen;
  auto quietSince = std::chrono::steady_clock::now();
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    bool started = false;
    for (const auto& [pid, start] : childrenOf(static_cast<pid_t>(master), paths_.ProcDir)) {
      if (start >= signalled && !before.contains(pid)) {
        started = true;
        break;
      }
    }
    // New workers mean the master applied the configuration; the old ones
    // still accept connections until they have taken the master's signal to
    // stop, so the change is served once each of them is gone or says it is
    // shutting down (or the wait is over: applied all the same).
    if (started && (oldWorkersStopped(before, paths_.ProcDir) || now >= deadline)) {
      return {};
    }
    if (!logFile.empty()) {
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
    if (!complaint.empty() && (now - quietSince >= kComplaintQuiet || now >= deadline)) {
      return {ReloadEnd::kRefused, base::Error::external(exe + ": reload refused: " + complaint),
              "nginx: [" + level + "] " + complaint};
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
    if (now >= deadline) {
      if (::kill(static_cast<pid_t>(master), 0) != 0) {
        return {ReloadEnd::kNotDelivered,
                base::Error::external(exe + ": the master process " + std::to_string(master) +
                                      " ended after the reload signal"),
                {}};
      }
      return {
          ReloadEnd::kRefused,
          base::Error::external(
              exe + ": reload refused: no new worker processes within " +
              std::to_string(
                  std::chrono::duration_cast<std::chrono::milliseconds>(now - waitStart).count()) +
              " ms"),
          {}};
    }
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - waitStart);
    std::this_thread::sleep_for(
        started ? kReloadPoll
                : std::clamp<std::chrono::milliseconds>(waited / 20, kReloadPoll, kReloadPollMax));
  }
}

base::Result<void> Nginx::revert(const Snapshot& before) {
  Change change(*this);
  // Recorded first, so a crash in the middle finishes the revert's own undo.
  std::vector<std::string> paths;
  for (const FileState& s : before.states()) {
    paths.push_back(s.path);
  }
  if (auto r = change.record(paths); !r) {
    return r;
  }
  auto restored = before.restore();
  if (!restored) {
    return restored;
  }
  auto reloaded = change.reload();
  change.commit();
  return reloaded;
}

base::Result<std::optional<std::string>> Nginx::readInForce(const std::string& path) {
  // Under the step lock no write of a change is half done.
  base::MutexLock step(stepMu_);
  if (active_ != nullptr) {
    active_->nginx_.stepMu_.assertHeld();
    if (const FileState* before = active_->snapshot_.find(path)) {
      if (before->kind != FileState::Kind::kFile) {
        return std::optional<std::string>();
      }
      return std::optional<std::string>(before->content);
    }
  }
  return base::readFileIfExists(path);
}

bool Nginx::addedByChangeInFlight(const std::string& path) {
  base::MutexLock step(stepMu_);
  if (active_ == nullptr) {
    return false;
  }
  active_->nginx_.stepMu_.assertHeld();
  const FileState* before = active_->snapshot_.find(path);
  return before != nullptr && before->kind == FileState::Kind::kAbsent;
}

std::string Nginx::journalPath() const {
  return base::pathJoin(paths_.StateDir, "nginx-change.journal");
}

base::Result<bool> Nginx::recoverInterruptedChange() {
  base::MutexLock lock(changeMu_);
  return recoverLocked();
}

base::Result<bool> Nginx::recoverLocked() {
  const std::string path = journalPath();
  auto journal = readJournal(path);
  if (!journal) {
    base::logLine("读取未完成变更的日志失败: " + journal.error().message());
    return base::fail(journal.error());
  }
  if (!*journal) {
    return false;
  }
  base::Result<void> restored;
  Snapshot snapshot;
  for (FileState& s : (*journal)->states) {
    snapshot.add(std::move(s));
  }
  if (!snapshot.empty()) {
    base::logLine("发现未完成的 nginx 配置变更，恢复 " + std::to_string(snapshot.states().size()) +
                  " 个文件");
    // The listeners (the audit trail) learn what the undo changed, from what
    // the cut-short change left.
    const ChangeActor actor(kRecoveryActor);
    Snapshot left;
    for (const FileState& s : snapshot.states()) {
      if (auto now = captureState(s.path)) {
        left.add(std::move(*now));
      }
    }
    restored = snapshot.restore();
    tellCommitted(left);
    // The master may have read the files: by a signal of that change, or by
    // anyone's reload since.
    if (ReloadResult r = reload(); !r.ok() && r.end != ReloadEnd::kNotDelivered) {
      base::logLine("恢复后重载 nginx 失败: " + r.error.message());
    }
  }
  if (!restored) {
    return base::fail(restored.error());
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::fail(base::errnoError("remove", path, errno));
  }
  (void)fsutil::SyncDir(base::pathDir(path));
  return true;
}

void Nginx::abortForStop() {
  base::MutexLock step(stepMu_);
  stopping_ = true;
  Change* c = active_;
  if (c == nullptr) {
    return;
  }
  c->nginx_.stepMu_.assertHeld();
  if (c->done_) {
    return;
  }
  const bool wrote = !c->snapshot_.empty();
  base::logLine("停止时仍有变更未完成，恢复原文件");
  c->restoreFiles();
  const pid_t master = lastMaster_;
  if (wrote && c->reloaded_ && (master <= 0 || ::kill(master, SIGHUP) != 0)) {
    // Nobody could be told: the journal stays, and the next start reloads.
    return;
  }
  (void)c->journal_.discard();
}

void Nginx::preloadConfDir() {
  confDir_.preload([this] {
    Change change(*this);
    auto dir = confDir_.resolve();
    change.commit();
    return dir;
  });
}

}  // namespace nginx

}  // namespace agent
