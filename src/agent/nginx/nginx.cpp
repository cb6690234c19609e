#include "agent/nginx/nginx.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "agent/nginx/confdir.h"
#include "agent/server.h"
#include "base/process.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "base/file.h"

namespace agent {

namespace fs = std::filesystem;

namespace detail {

std::optional<std::vector<DirEntry>> listSorted(const std::string& dir) {
  auto entries = base::listDir(dir);
  return entries ? std::optional(std::move(*entries)) : std::nullopt;
}

std::optional<std::string> readWholeFile(const std::string& path) {
  auto content = base::readFile(path);
  return content ? std::optional(std::move(*content)) : std::nullopt;
}

}  // namespace detail

namespace {

using detail::DirEntry;
using detail::listSorted;

constexpr auto kProbeTTL = std::chrono::seconds(30);

constexpr const char* kProbeMissing =
    "未找到 nginx 可执行文件（已尝试配置值、常见安装路径与运行中进程）";
constexpr const char* kReloadMissing =
    "未找到 nginx 可执行文件：请先在「公网反代」页安装 Nginx，或用 ZENTROP_AGENT_NGINX_BIN 指定路径";
constexpr const char* kInstallRefused = "安装 Nginx 需要 root 权限：请以 root 运行 zentrop-agent";

bool commIsNginx(const std::string& procEntry) {
  auto comm = detail::readWholeFile(procEntry + "/comm");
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

// Legacy version directories in the managed directory would be loaded by an
// include with "*", so they are moved aside before every test. An empty
// nginx cannot start and fails with the launcher's reason.
base::Result<void> testNginxConfig(const std::string& nginx, const std::string& confDir) {
  migrateLegacyVersionDirs(confDir);
  return base::runCommand(nginx, {"-t"});
}

}  // namespace

std::string nginxBinaryPath(const std::string& configured, const std::string& procDir) {
  if (std::string usable = usableConfigured(configured); !usable.empty()) {
    return usable;
  }
  auto entries = listSorted(procDir);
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
  auto entries = listSorted(procDir);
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

std::string Server::nginxPath() const {
  if (std::string usable = usableConfigured(cfg_.NginxBinary); !usable.empty()) {
    return usable;
  }
  for (const std::string& p : paths_.nginxInstallPaths) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) {
      return p;
    }
  }
  return nginxBinaryPath("", paths_.procDir);
}

NginxProbe Server::probeNginx() {
  // Held across the nginx runs so that concurrent callers wait for one probe
  // and share its result.
  std::lock_guard lock(nginxStatusMu_);
  auto now = std::chrono::steady_clock::now();
  if (nginxStatusAt_ && now - *nginxStatusAt_ < kProbeTTL) {
    return nginxStatus_;
  }
  NginxProbe p;
  std::string path(base::trimSpace(nginxPath()));
  if (!path.empty()) {
    p.Path = path;
    p.Version = nginxVersion(path);
    p.Running = nginxRunning(paths_.procDir);
    base::RunResult r = base::runProgram({path, "-t"});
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
  nginxStatus_ = p;
  nginxStatusAt_ = std::chrono::steady_clock::now();
  return p;
}

void Server::invalidateNginxProbe() {
  std::lock_guard lock(nginxStatusMu_);
  nginxStatusAt_.reset();
}

base::Result<void> Server::validateNginx() {
  // The callers (route changes, the China list, the HTTPS front) hold mu_,
  // which also guards NginxConfDir; taking it again here would deadlock.
  return testNginxConfig(nginxPath(), cfg_.NginxConfDir);
}

base::Result<void> Server::reloadNginx() {
  std::string path = nginxPath();
  if (path.empty()) {
    return base::fail(base::Error::notFound(kReloadMissing));
  }
  return base::runCommand(path, {"-s", "reload"});
}

api::Reply Server::nginxReload(const api::Request&) {
  base::SortedJson out;
  out["checked_at"] = base::rfc3339(std::chrono::system_clock::now());
  // This endpoint does not hold mu_, so it reads the directory as a copy.
  if (auto tested = testNginxConfig(nginxPath(), nginxConfDirCopy()); !tested) {
    out["ok"] = false;
    out["test_ok"] = false;
    out["test_error"] = tested.error().message();
    return api::writeJSON(200, out);
  }
  out["test_ok"] = true;
  if (auto reloaded = reloadNginx(); !reloaded) {
    out["ok"] = false;
    out["reload_ok"] = false;
    out["reload_error"] = reloaded.error().message();
    return api::writeJSON(200, out);
  }
  invalidateNginxProbe();
  out["ok"] = true;
  out["reload_ok"] = true;
  return api::writeJSON(200, out);
}

api::Reply Server::installNginx(const api::Request&) {
  return api::errorReply(403, kInstallRefused);
}

}  // namespace agent
