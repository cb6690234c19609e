#include "agent/nginx/nginx.h"

#include <sys/stat.h>

#include "agent/nginx/change.h"
#include "agent/nginx/confdir.h"
#include "agent/nginx/generation.h"
#include "base/file.h"
#include "base/text.h"

namespace agent::nginx {

namespace {

constexpr auto kProbeTTL = std::chrono::seconds(30);

constexpr const char* kProbeMissing =
    "未找到 nginx 可执行文件（已尝试配置值、常见安装路径与运行中进程）";

}  // namespace

Nginx::Nginx(const Config& cfg, const HostPaths& paths, base::Runner& runner, ChangeFs& fs)
    : paths_(paths),
      runner_(runner),
      ownProcess_(std::make_unique<SystemProcess>(cfg, paths, runner)),
      process_(*ownProcess_),
      fs_(fs),
      views_(process_),
      confDir_(
          cfg.NginxConfDir, cfg.DataDir, paths, runner, [this] { return path(); },
          [this](const auto& fn) { return inChange(fn); }) {}

Nginx::Nginx(const Config& cfg, const HostPaths& paths, base::Runner& runner, Process& process,
             ChangeFs& fs)
    : paths_(paths),
      runner_(runner),
      process_(process),
      fs_(fs),
      views_(process_),
      confDir_(
          cfg.NginxConfDir, cfg.DataDir, paths, runner, [this] { return path(); },
          [this](const auto& fn) { return inChange(fn); }) {}

std::string Nginx::path() const { return process_.executable(); }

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
      version_ = {exeStamp, parseNginxVersion(process_.run({"-v"}).output)};
    }
    p.Version = version_.second;
    p.Running = nginxRunning(paths_.ProcDir);
    base::RunResult r;
    if (views_.current(exe)) {
      // A change tested exactly these files and nothing changed since.
      r.started = true;
      r.exitCode = 0;
    } else {
      r = process_.run({"-t"});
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

base::Result<void> Nginx::test() {
  // Legacy version directories in the managed directory would be loaded by
  // an include with "*", so they are moved aside before every test. An empty
  // path cannot start and fails with the launcher's reason.
  migrateLegacyVersionDirs(confDir_.current());
  return views_.refresh(path());
}

base::Result<void> Nginx::parse() {
  migrateLegacyVersionDirs(confDir_.current());
  return views_.update(path());
}

std::shared_ptr<const DumpInfo> Nginx::view() { return views_.get(path()); }

std::shared_ptr<const std::string> Nginx::dump() {
  auto v = view();
  if (!v) {
    return nullptr;
  }
  return std::shared_ptr<const std::string>(v, &v->text);
}

MasterHints Nginx::hints(const std::string& exe, bool fresh) {
  std::shared_ptr<const DumpInfo> v = views_.last();
  if (!v && fresh) {
    v = views_.get(exe);
  }
  MasterHints h;
  h.build = views_.buildPaths(exe);
  auto absolute = [&](const std::string& p) {
    return p.empty() || p[0] == '/' || h.build.prefix.empty() ? p
                                                              : base::pathJoin(h.build.prefix, p);
  };
  h.pidFile = absolute(v && !v->pid.empty() ? v->pid : h.build.pid);
  if (v) {
    h.mainFile = v->files.empty() ? "" : std::string(v->files.front());
    h.errorLog = v->errorLog;
    h.errorLogKnown = v->errorLogKnown;
  } else {
    h.errorLogKnown = false;
  }
  return h;
}

std::string Nginx::generationPath() const {
  const std::string dir = confDir_.current();
  return base::trimSpace(dir).empty() ? "" : base::pathJoin(dir, kGenerationFileName);
}

std::optional<Generation> Nginx::generationToAwait() {
  const std::string path = generationPath();
  if (path.empty()) {
    return std::nullopt;
  }
  auto text = fs_.read(path);
  if (!text) {
    return std::nullopt;
  }
  auto file = parseGenerationServer(*text);
  if (!file) {
    return std::nullopt;
  }
  // A server that does not answer now (its file is new, or nginx runs where
  // the agent's loopback is not its own) cannot give the verdict, and
  // neither can one that answers the file's value already (the files were
  // put back to what the master runs): a master that refuses answers it all
  // the same.
  const std::optional<std::string> served = process_.servedGeneration(file->port);
  if (!served || *served == file->value) {
    return std::nullopt;
  }
  return Generation{file->port, file->value};
}

std::optional<std::string> Nginx::nextGeneration() {
  const std::string path = generationPath();
  if (path.empty()) {
    return std::nullopt;
  }
  int port = 0;
  if (auto text = fs_.read(path)) {
    if (auto file = parseGenerationServer(*text)) {
      port = file->port;
    }
  }
  if (port == 0) {
    port = pickGenerationPort();
  }
  if (port == 0) {
    return std::nullopt;
  }
  return renderGenerationServer(port, newGenerationValue());
}

bool Nginx::masterJudges() {
  const std::string exe = path();
  if (exe.empty()) {
    return false;
  }
  // Without a view nothing says where the master logs: nginx's test runs
  // first, and makes one.
  const Master m = process_.master(hints(exe, false));
  return m.pid > 0 && !m.errorLog.empty() && generationToAwait().has_value();
}

ReloadResult Nginx::reload() {
  const std::string exe = path();
  ReloadResult r = process_.reload(hints(exe, true), generationToAwait());
  if (r.master > 0) {
    lastMaster_ = r.master;
  }
  return r;
}

base::Result<std::string> Nginx::inChange(const std::function<base::Result<std::string>()>& fn) {
  if (changeOwner_.load() == std::this_thread::get_id()) {
    // The caller's own change holds the lock.
    return fn();
  }
  Change change(*this);
  auto r = fn();
  change.commit();
  return r;
}

}  // namespace agent::nginx
