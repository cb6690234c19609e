#include "agent/nginx/confdir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "agent/nginx/nginx.h"
#include "base/file.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/text.h"
#include "fsutil/atomic_write.h"
#include "fsutil/mkdir.h"
#include "fsutil/versions.h"

namespace agent {

namespace {

constexpr std::string_view kVersionsSuffix = ".versions";
constexpr std::string_view kConfigFileLine = "# configuration file ";
constexpr size_t kReasonTail = 300;

// Listens on loopback port 1 under a name that cannot resolve, so it never
// serves traffic even if a reload picked it up.
constexpr std::string_view kProbeContent =
    "# Managed by zentrop-agent. Do not edit.\n"
    "server {\n"
    "    listen 127.0.0.1:1;\n"
    "    server_name zentrop-agent-probe.invalid;\n"
    "}\n";

constexpr const char* kNoNginx =
    "未找到可用的 nginx 可执行文件；请先在 VPS 安装 Nginx（apt install nginx / yum install "
    "nginx），"
    "或用 ZENTROP_AGENT_NGINX_BIN 显式指定路径";
constexpr const char* kNoCandidates = "nginx -T 输出中未发现任何被加载的 .conf 目录";

// Every detection writes the same probe file name, so two must never overlap.
base::Mutex& detectionMu() {
  static base::Mutex mu;
  return mu;
}

base::RunResult runNginx(base::Runner& runner, const std::string& nginx,
                         std::vector<std::string> args) {
  args.insert(args.begin(), nginx);
  return runner.run(args);
}

std::string allFailedMessage(const std::vector<std::string>& tried, const std::string& lastReason) {
  return "在 " + std::to_string(tried.size()) +
         " 个被加载目录中均无法放置完整 server 配置（已尝试: " + base::join(tried, ", ") +
         "）；最后一次失败原因：" + lastReason +
         "；也可用 ZENTROP_AGENT_NGINX_CONF_DIR 显式指定（Debian/Ubuntu 通常是 /etc/nginx/conf.d "
         "或 "
         "/etc/nginx/sites-enabled）";
}

// A plain write (the note is informational), with the mode set explicitly so
// the umask does not apply. Failures are ignored.
void writeNote(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    return;
  }
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    done += static_cast<size_t>(n);
  }
  ::fchmod(fd, 0644);
  ::close(fd);
}

}  // namespace

bool dirHasVhostConf(const std::string& dir) {
  auto entries = base::listDir(dir);
  if (!entries) {
    return false;
  }
  for (const auto& e : *entries) {
    if (e.isDir || !base::endsWith(e.name, ".conf")) {
      continue;
    }
    auto content = base::readFile(base::pathJoin(dir, e.name));
    if (content && base::contains(*content, "server_name")) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> nginxConfCandidates(std::string_view dumpOutput) {
  std::set<std::string> dirs;
  for (std::string_view line : base::split(dumpOutput, '\n')) {
    line = base::trimSpace(line);
    if (!base::startsWith(line, kConfigFileLine)) {
      continue;
    }
    std::string_view file = base::trimSpace(line.substr(kConfigFileLine.size()));
    if (base::endsWith(file, ":")) {
      file.remove_suffix(1);
    }
    dirs.insert(base::pathDir(file));
  }
  dirs.erase(".");
  std::vector<std::string> out;
  std::vector<std::string> rest;
  for (const std::string& d : dirs) {
    (dirHasVhostConf(d) ? out : rest).push_back(d);
  }
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

void cleanupLegacyZentropConf(std::string_view nginxTestOutput) {
  for (std::string_view line : base::split(nginxTestOutput, '\n')) {
    size_t i = line.find("zentrop-");
    if (i == std::string_view::npos) {
      continue;
    }
    size_t start = line.rfind(' ', i);
    start = start == std::string_view::npos ? 0 : start + 1;
    size_t end = i;
    while (end < line.size() && line[end] != ' ' && line[end] != ':') {
      ++end;
    }
    std::string token(line.substr(start, end - start));
    if (!base::endsWith(token, ".conf")) {
      continue;
    }
    // Only files this agent wrote are removed; a user's file of a similar
    // name stays whatever nginx says about it.
    auto content = base::readFile(token);
    if (content && base::startsWith(*content, kManagedPrefix)) {
      ::unlink(token.c_str());
    }
  }
}

void migrateLegacyVersionDirs(const std::string& dir) {
  std::string d(base::trimSpace(dir));
  if (d.empty()) {
    return;
  }
  auto entries = base::listDir(d);
  if (!entries) {
    return;
  }
  for (const auto& e : *entries) {
    // Hidden ".NAME.versions" directories are the current layout.
    if (!e.isDir || base::startsWith(e.name, ".") || !base::endsWith(e.name, kVersionsSuffix)) {
      continue;
    }
    std::string managed =
        base::pathJoin(d, e.name.substr(0, e.name.size() - kVersionsSuffix.size()));
    (void)fsutil::MigrateLegacyVersions(managed);
  }
}

bool migrateVersionDirsFromNginxOutput(std::string_view output) {
  bool changed = false;
  for (std::string_view line : base::split(output, '\n')) {
    size_t idx = line.find(kVersionsSuffix);
    if (idx == std::string_view::npos) {
      continue;
    }
    size_t start = idx == 0 ? std::string_view::npos : line.rfind('"', idx - 1);
    if (start == std::string_view::npos && idx > 0) {
      start = line.find_last_of(" '", idx - 1);
    }
    size_t from = start == std::string_view::npos ? 0 : start + 1;
    std::string_view path = line.substr(from, idx + kVersionsSuffix.size() - from);
    if (!base::startsWith(path, "/") || base::startsWith(base::pathBase(path), ".")) {
      continue;
    }
    path.remove_suffix(kVersionsSuffix.size());
    if (fsutil::MigrateLegacyVersions(std::string(path))) {
      changed = true;
    }
  }
  return changed;
}

base::Result<std::string> detectNginxConfDir(base::Runner& runner, const std::string& binary,
                                             const HostPaths& paths) {
  base::MutexLock lock(detectionMu());

  std::string nginx = nginxBinaryPath(runner, binary, paths.ProcDir);
  if (nginx.empty()) {
    return base::fail(base::Error::notFound(kNoNginx));
  }
  for (const std::string& dir : paths.NginxFixedDirs) {
    migrateLegacyVersionDirs(dir);
  }

  // Legacy version directories inside a directory included with "*" make
  // -T fail; once they are moved aside one more run is worth it.
  base::RunResult dump = runNginx(runner, nginx, {"-T"});
  if (!dump.ok() && migrateVersionDirsFromNginxOutput(dump.output)) {
    dump = runNginx(runner, nginx, {"-T"});
  }
  if (!dump.ok()) {
    return base::fail(base::Error::external("nginx -T 执行失败: " + dump.cause()));
  }
  std::vector<std::string> candidates = nginxConfCandidates(dump.output);
  if (candidates.empty()) {
    return base::fail(base::Error::external(kNoCandidates));
  }

  std::string lastReason;
  for (const std::string& dir : candidates) {
    migrateLegacyVersionDirs(dir);
    if (auto made = fsutil::MkdirAll(dir, 0755); !made) {
      lastReason = dir + ": " + made.error().message();
      continue;
    }
    std::string probe = base::pathJoin(dir, kProbeFileName);
    if (auto written = fsutil::atomicWrite(probe, kProbeContent, 0644); !written) {
      lastReason = dir + ": " + written.error().message();
      continue;
    }
    if (!runNginx(runner, nginx, {"-t"}).ok()) {
      ::unlink(probe.c_str());
      base::RunResult again = runNginx(runner, nginx, {"-t"});
      if (again.ok()) {
        lastReason = dir + ": 探针写入后 nginx -t 未通过";
        continue;
      }
      // Broken without the probe too: drop managed files nginx complains
      // about, so the next candidate gets a fair test.
      lastReason = dir + ": nginx -t 失败：" + base::tailText(again.output, kReasonTail);
      cleanupLegacyZentropConf(again.output);
      (void)runNginx(runner, nginx, {"-t"});
      continue;
    }
    base::RunResult loaded = runNginx(runner, nginx, {"-T"});
    ::unlink(probe.c_str());
    if (loaded.ok() && base::contains(loaded.output, probe)) {
      (void)runNginx(runner, nginx, {"-s", "reload"});
      return dir;
    }
    lastReason = dir + ": 目录未被 include 加载（nginx -T 输出中无探针文件）";
  }
  return base::fail(base::Error::external(allFailedMessage(candidates, lastReason)));
}

namespace nginx {

ConfDir::ConfDir(std::string configured, std::string dataDir, HostPaths paths, base::Runner& runner,
                 std::function<std::string()> nginxPath, InChange inChange)
    : dataDir_(std::move(dataDir)),
      paths_(std::move(paths)),
      runner_(runner),
      nginxPath_(std::move(nginxPath)),
      inChange_(std::move(inChange)),
      dir_(base::trimSpace(configured).empty() ? std::string() : std::move(configured)) {}

ConfDir::~ConfDir() { waitPreload(); }

std::string ConfDir::current() const {
  base::MutexLock lock(mu_);
  return dir_;
}

base::Result<std::string> ConfDir::resolve() {
  {
    base::MutexLock lock(mu_);
    std::string configured(base::trimSpace(dir_));
    if (!configured.empty()) {
      return configured;
    }
  }
  return inChange_ ? inChange_([this] { return resolveNow(); }) : resolveNow();
}

base::Result<std::string> ConfDir::resolveNow() {
  {
    base::MutexLock lock(mu_);
    std::string known(base::trimSpace(dir_));
    if (!known.empty()) {
      return known;
    }
  }
  // Detection runs several nginx commands; readers of the value must not
  // wait meanwhile. Detections themselves run one at a time.
  auto detected = detectNginxConfDir(runner_, nginxPath_(), paths_);
  if (!detected) {
    return base::fail(detected.error());
  }
  {
    base::MutexLock lock(mu_);
    dir_ = *detected;
  }
  (void)fsutil::MkdirAll(*detected, 0755);
  if (!dataDir_.empty()) {
    writeNote(base::pathJoin(dataDir_, "nginx_conf_dir"), *detected);
  }
  return *detected;
}

void ConfDir::preload(std::function<base::Result<std::string>()> resolveIn) {
  if (preloadThread_.joinable()) {
    return;
  }
  // Bounded by nginx's own runs, so the destructor's join cannot hang on it.
  preloadThread_ = std::thread([resolveIn = std::move(resolveIn)] {
    auto dir = resolveIn();
    if (!dir) {
      base::logLine("nginx conf dir 预解析失败（路由写入时会重试）: " + dir.error().message());
    }
  });
}

void ConfDir::waitPreload() {
  if (preloadThread_.joinable()) {
    preloadThread_.join();
  }
}

}  // namespace nginx

}  // namespace agent
