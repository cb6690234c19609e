// POST /api/v1/nginx/reload and POST /api/v1/nginx/install.
#include <chrono>

#include "agent/nginx/change.h"
#include "agent/nginx/nginx.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace agent::nginx {

namespace {

constexpr const char* kInstallRefused = "安装 Nginx 需要 root 权限：请以 root 运行 zentrop-agent";

}  // namespace

api::RouteTable Nginx::routes() {
  return {
      {"POST", "/api/v1/nginx/install", 0, [this](const auto& r) { return installHandler(r); }},
      {"POST", "/api/v1/nginx/reload", 0, [this](const auto& r) { return reloadHandler(r); }},
  };
}

api::Reply Nginx::reloadHandler(const api::Request&) {
  base::SortedJson out;
  out["checked_at"] = base::rfc3339(std::chrono::system_clock::now());
  // The change lock keeps the test and the reload from running between
  // another change's write and its verdict; the reload itself is the apply
  // tail every change ends with, so its verdict is this reload's own.
  Change change(*this);
  change.countAs(ChangeKind::kReload);
  if (auto ready = change.ready(); !ready) {
    return api::errorReply(500, ready.error());
  }
  if (auto tested = change.test(); !tested) {
    out["ok"] = false;
    out["test_ok"] = false;
    out["test_error"] = tested.error().message();
    return api::writeJSON(200, out);
  }
  out["test_ok"] = true;
  if (auto applied = change.apply(); !applied) {
    out["ok"] = false;
    out["reload_ok"] = false;
    out["reload_error"] = applied.error().message();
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

}  // namespace agent::nginx
