#include "agent/server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "fsutil/atomic_write.h"
#include "base/file.h"

namespace agent {

namespace {

constexpr size_t kConfigReadLimit = 262144;  // bytes shown by GET /api/v1/frps/config

bool serviceActive() { return base::runProgram({"systemctl", "is-active", "--quiet", "frps"}).ok(); }

}  // namespace

api::Reply Server::frpsAction(const api::Request& req) {
  std::string action;
  if (req.bodyFailed || !base::decodeObject(req.body, {{"action", &action}})) {
    return api::errorReply(400, "invalid JSON");
  }
  if (action != "start" && action != "stop" && action != "restart") {
    return api::errorReply(400, "action 需为 start/stop/restart");
  }
  base::RunResult run = base::runProgram({"systemctl", action, "frps"});
  if (!run.ok()) {
    return api::errorReply(
        502, "systemctl " + action + " frps 失败: " + std::string(base::trimSpace(run.output)));
  }
  // Give the service a moment to fail on a bad configuration before asking.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  bool active = serviceActive();

  base::SortedJson reply;
  reply["ok"] = true;
  reply["action"] = action;
  reply["frps_active"] = active;
  if (action != "stop" && !active) {
    base::RunResult journal = base::runProgram({"journalctl", "-u", "frps", "-n", "8", "--no-pager"});
    reply["ok"] = false;
    reply["error"] = "systemctl " + action + " 已执行但 frps 未进入运行状态，最近日志：\n" +
                     std::string(base::trimSpace(journal.output));
  }
  return api::writeJSON(200, reply);
}

api::Reply Server::putFRPSConfig(const api::Request& req) {
  std::string content;
  if (req.bodyFailed || !base::decodeObject(req.body, {{"content", &content}}) ||
      base::trimSpace(content).empty()) {
    return api::errorReply(400, "frps config content is required");
  }
  const std::string& path = cfg_.FrpsConfigPath;
  std::lock_guard lock(mu_);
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

api::Reply Server::frpsConfig(const api::Request&) {
  const std::string path(base::trimSpace(cfg_.FrpsConfigPath));
  base::SortedJson reply;
  reply["path"] = path;
  reply["exists"] = false;
  reply["content"] = "";
  reply["truncated"] = false;
  reply["checked_at"] = base::rfc3339(std::chrono::system_clock::now());

  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0) {
    return api::writeJSON(200, reply);
  }
  auto data = base::readFile(path);
  if (!data) {
    base::SortedJson err;
    err["error"] = "读取 frps 配置失败：" + data.error().message();
    err["path"] = path;
    return api::writeJSON(data.error().isPermission() ? 403 : 500, err);
  }
  if (data->size() > kConfigReadLimit) {
    data->resize(kConfigReadLimit);
    reply["truncated"] = true;
  }
  reply["exists"] = true;
  reply["content"] = std::move(*data);
  reply["mod_time"] = base::rfc3339(base::fromTimespec(st.st_mtim.tv_sec, st.st_mtim.tv_nsec));
  return api::writeJSON(200, reply);
}

}  // namespace agent
