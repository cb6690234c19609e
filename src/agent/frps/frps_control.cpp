/*
 * Serves frps's HTTP routes: start, stop and restart through systemctl, upload of a new
 * configuration file with a one-level backup, and reading the current file back. Each handler is
 * bound to this object, which must outlive the route table. The runner runs every external
 * command.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "agent/frps/frps.h"
#include "base/file.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "fsutil/atomic_write.h"

namespace agent {

namespace {

constexpr size_t kConfigReadLimit = 262144;  // bytes shown by GET /api/v1/frps/config

// --quiet leaves only the exit status, which is zero only when the unit is active.
bool serviceActive(base::Runner& runner) {
  return runner.run({"systemctl", "is-active", "--quiet", "frps"}).ok();
}

}  // namespace

namespace frps {

Frps::Frps(const Config& cfg, const HostPaths& paths, base::Runner& runner)
    : binary_(cfg.FrpsBinary),
      configPath_(cfg.FrpsConfigPath),
      dataDir_(cfg.DataDir),
      unitPath_(paths.FrpsUnitPath),
      releaseBase_(cfg.FrpsReleaseBase),
      proxies_(cfg.FrpsDownloadProxies),
      checksumTimeout_(cfg.FrpsChecksumTimeout),
      runner_(runner) {}

api::RouteTable Frps::routes() {
  // Wraps a member handler in a callable that captures this and the member pointer.
  auto bind = [this](api::Reply (Frps::*h)(const api::Request&)) {
    return [this, h](const api::Request& req) { return (this->*h)(req); };
  };
  return {
      {"PUT", "/api/v1/frps/config", 524288, bind(&Frps::putConfig)},
      {"POST", "/api/v1/frps/install", 4096, bind(&Frps::install)},
      {"POST", "/api/v1/frps/action", 1024, bind(&Frps::action)},
      {"GET", "/api/v1/frps/config", 0, bind(&Frps::config)},
  };
}

api::Reply Frps::action(const api::Request& req) {
  std::string action;
  if (req.bodyFailed || !base::decodeObject(req.body, {{"action", &action}})) {
    return api::errorReply(400, "invalid JSON");
  }
  // Only these three verbs reach systemctl, so the request body cannot choose another subcommand.
  if (action != "start" && action != "stop" && action != "restart") {
    return api::errorReply(400, "action 需为 start/stop/restart");
  }
  base::RunResult run = runner_.run({"systemctl", action, "frps"});
  if (!run.ok()) {
    return api::errorReply(
        502, "systemctl " + action + " frps 失败: " + std::string(base::trimSpace(run.output)));
  }
  // Give the service a moment to fail on a bad configuration before asking.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  bool active = serviceActive(runner_);

  base::SortedJson reply;
  reply["ok"] = true;
  reply["action"] = action;
  reply["frps_active"] = active;
  // A start or restart that leaves frps inactive still answers 200, but with ok false and the last
  // eight journal lines. A stop is expected to leave it inactive.
  if (action != "stop" && !active) {
    base::RunResult journal = runner_.run({"journalctl", "-u", "frps", "-n", "8", "--no-pager"});
    reply["ok"] = false;
    reply["error"] = "systemctl " + action + " 已执行但 frps 未进入运行状态，最近日志：\n" +
                     std::string(base::trimSpace(journal.output));
  }
  return api::writeJSON(200, reply);
}

api::Reply Frps::putConfig(const api::Request& req) {
  std::string content;
  if (req.bodyFailed || !base::decodeObject(req.body, {{"content", &content}}) ||
      base::trimSpace(content).empty()) {
    return api::errorReply(400, "frps config content is required");
  }
  const std::string& path = configPath_;
  // Held across both writes, so two uploads cannot interleave their backup and replacement steps.
  base::MutexLock lock(configMu_);
  // One backup level: the content this upload replaces.
  if (auto current = base::readFile(path)) {
    if (auto r = fsutil::atomicWrite(path + ".bak", *current, 0600); !r) {
      return api::errorReply(502, r.error().message());
    }
  }
  if (auto r = fsutil::atomicWrite(path, content, 0600); !r) {
    return api::errorReply(502, r.error().message());
  }
  base::SortedJson reply;
  reply["ok"] = true;
  reply["path"] = path;
  reply["restart_required"] = true;
  return api::writeJSON(200, reply);
}

api::Reply Frps::config(const api::Request&) {
  const std::string path(base::trimSpace(configPath_));
  base::SortedJson reply;
  reply["path"] = path;
  reply["exists"] = false;
  reply["content"] = "";
  reply["truncated"] = false;
  reply["checked_at"] = base::rfc3339(std::chrono::system_clock::now());

  struct stat st;
  // A missing file or an empty path is not an error: the reply keeps exists false and empty
  // content.
  if (path.empty() || ::stat(path.c_str(), &st) != 0) {
    return api::writeJSON(200, reply);
  }
  auto data = base::readFile(path);
  if (!data) {
    base::SortedJson err;
    err["error"] = "读取 frps 配置失败：" + data.error().message();
    err["path"] = path;
    // A permission failure maps to 403; any other read failure maps to 500.
    return api::writeJSON(data.error().isPermission() ? 403 : 500, err);
  }
  // Content beyond 262144 bytes is cut off and flagged, so a client can tell it saw only part of
  // the file.
  if (data->size() > kConfigReadLimit) {
    data->resize(kConfigReadLimit);
    reply["truncated"] = true;
  }
  reply["exists"] = true;
  reply["content"] = std::move(*data);
  reply["mod_time"] = base::rfc3339(base::fromTimespec(st.st_mtim.tv_sec, st.st_mtim.tv_nsec));
  return api::writeJSON(200, reply);
}

}  // namespace frps

}  // namespace agent
