#include "agent/nginx/nginx.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <vector>

#include "agent/nginx/confdir.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "base/file.h"

namespace agent {

namespace fs = std::filesystem;


namespace {

using base::DirEntry;

constexpr auto kProbeTTL = std::chrono::seconds(30);

constexpr const char* kProbeMissing =
    "未找到 nginx 可执行文件（已尝试配置值、常见安装路径与运行中进程）";
constexpr const char* kReloadMissing =
    "未找到 nginx 可执行文件：请先在「公网反代」页安装 Nginx，或用 ZENTROP_AGENT_NGINX_BIN 指定路径";
constexpr const char* kInstallRefused = "安装 Nginx 需要 root 权限：请以 root 运行 zentrop-agent";

bool commIsNginx(const std::string& procEntry) {
  auto comm = base::readFile(procEntry + "/comm");
  return comm && base::trimSpace(*comm) == "nginx";
}

// Usable configured executable: the trimmed text, or "" when it is not usable.
std::string usableConfigured(const std::string& configured) {
  std::string name(base::trimSpace(configured));
  if (name.empty()) {
    return "";
  }
  if (name[0] == '/') {
    struct stat st;
    return ::stat(name.c_str(), &st) == 0 ? name : "";
  }
  return base::lookPath(name).empty() ? "" : name;
}

}  // namespace

std::string nginxBinaryPath(const std::string& configured, const std::string& procDir) {
  if (std::string usable = usableConfigured(configured); !usable.empty()) {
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

std::string nginxVersion(const std::string& path) {
  return parseNginxVersion(base::runProgram({path, "-v"}).output);
}

namespace nginx {

Nginx::Nginx(const Config& cfg, const HostPaths& paths)
    : configured_(cfg.NginxBinary),
      paths_(paths),
      confDir_(cfg.NginxConfDir, cfg.DataDir, paths, [this] { return path(); }) {}

std::string Nginx::path() const {
  if (std::string usable = usableConfigured(configured_); !usable.empty()) {
    return usable;
  }
  for (const std::string& p : paths_.NginxInstallPaths) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) {
      return p;
    }
  }
  return nginxBinaryPath("", paths_.ProcDir);
}

NginxProbe Nginx::probe() {
  std::lock_guard lock(probeMu_);
  auto now = std::chrono::steady_clock::now();
  if (probeAt_ && now - *probeAt_ < kProbeTTL) {
    return probe_;
  }
  NginxProbe p;
  std::string exe(base::trimSpace(path()));
  if (!exe.empty()) {
    p.Path = exe;
    p.Version = nginxVersion(exe);
    p.Running = nginxRunning(paths_.ProcDir);
    base::RunResult r = base::runProgram({exe, "-t"});
    if (r.ok()) {
      p.OK = true;
    } else if (!r.started) {
      // Nothing was printed; the launcher's reason says why.
      p.Error = r.cause();
    } else {
      p.Error = std::string(base::trimSpace(r.output));
    }
  } else {
    p.Missing = true;
    p.Error = kProbeMissing;
  }
  probe_ = p;
  probeAt_ = std::chrono::steady_clock::now();
  return p;
}

void Nginx::invalidateProbe() {
  std::lock_guard lock(probeMu_);
  probeAt_.reset();
}

base::Result<void> Nginx::test() {
  // Legacy version directories in the managed directory would be loaded by
  // an include with "*", so they are moved aside before every test. An empty
  // path cannot start and fails with the launcher's reason.
  migrateLegacyVersionDirs(confDir_.current());
  return base::runCommand(path(), {"-t"});
}

base::Result<void> Nginx::reload() {
  std::string exe = path();
  if (exe.empty()) {
    return base::fail(base::Error::notFound(kReloadMissing));
  }
  return base::runCommand(exe, {"-s", "reload"});
}

std::optional<std::string> Nginx::dump() {
  std::string exe = path();
  if (exe.empty()) {
    return std::nullopt;
  }
  base::RunResult r = base::runProgram({exe, "-T"});
  if (!r.ok()) {
    return std::nullopt;
  }
  return std::move(r.output);
}

base::Result<void> Nginx::revert(const Snapshot& before) {
  std::lock_guard lock(changeMu_);
  auto restored = before.restore();
  auto reloaded = reload();
  return restored ? reloaded : restored;
}

api::RouteTable Nginx::routes() {
  return {
      {"POST", "/api/v1/nginx/install", 0, [this](const auto& r) { return installHandler(r); }},
      {"POST", "/api/v1/nginx/reload", 0, [this](const auto& r) { return reloadHandler(r); }},
  };
}

api::Reply Nginx::reloadHandler(const api::Request&) {
  base::SortedJson out;
  out["checked_at"] = base::rfc3339(std::chrono::system_clock::now());
  if (auto tested = test(); !tested) {
    out["ok"] = false;
    out["test_ok"] = false;
    out["test_error"] = tested.error().message();
    return api::writeJSON(200, out);
  }
  out["test_ok"] = true;
  if (auto reloaded = reload(); !reloaded) {
    out["ok"] = false;
    out["reload_ok"] = false;
    out["reload_error"] = reloaded.error().message();
    return api::writeJSON(200, out);
  }
  invalidateProbe();
  out["ok"] = true;
  out["reload_ok"] = true;
  return api::writeJSON(200, out);
}

api::Reply Nginx::installHandler(const api::Request&) {
  return api::errorReply(403, kInstallRefused);
}

}  // namespace nginx

}  // namespace agent
