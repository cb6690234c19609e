#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "agent/routes/routes.h"
#include "agent/server.h"
#include "base/json.h"
#include "base/text.h"
#include "fsutil/atomic_write.h"
#include "base/file.h"

namespace agent {

namespace {

constexpr unsigned kFileMode = 0640;
constexpr std::string_view kNginxMissing = "VPS 未安装 Nginx：请先安装 Nginx 再同步中国 IP 段";

// Puts a file back as it was before the upload, or removes it when there was
// none. Best effort: the caller is already reporting a failure.
void restore(const std::string& path, const std::optional<std::string>& previous) {
  if (previous) {
    (void)fsutil::atomicWrite(path, *previous, kFileMode);
  } else {
    ::unlink(path.c_str());
  }
}

}  // namespace

std::string chinaListPath(std::string_view stateDir) {
  return base::pathJoin(stateDir, "geo/china.conf");
}

std::string chinaGeoFilePath(std::string_view nginxConfDir) {
  return base::pathJoin(nginxConfDir, "zentropagent-china.conf");
}

std::string renderChinaGeo(std::string_view listPath) {
  std::string out(kManagedMarker);
  out.append("geo $zentrop_china_client {\n    default 0;\n    include ");
  out.append(listPath).append(";\n}\n");
  return out;
}

api::Reply Server::putChinaCIDR(const api::Request& req) {
  std::string content;
  if (req.bodyFailed || !base::decodeObject(req.body, {{"content", &content}})) {
    return api::errorReply(400, "invalid JSON");
  }
  content = std::string(base::trimSpace(content));
  if (content.empty()) {
    return api::errorReply(400, "中国 IP 段内容为空");
  }
  if (probeNginx().Missing) {
    return api::errorReply(502, kNginxMissing);
  }
  std::lock_guard lock(mu_);
  auto dir = managedConfDir();
  if (!dir) {
    return api::errorReply(502, dir.error().message());
  }
  const std::string listPath = chinaListPath(paths_.stateDir);
  const std::string geoPath = chinaGeoFilePath(*dir);
  // Kept so that a list nginx rejects can be taken back: left in place it
  // would fail every later configuration test, route writes included.
  auto previousList = base::readFileIfExists(listPath);
  if (!previousList) {
    return api::errorReply(502, previousList.error().message());
  }
  auto previousGeo = base::readFileIfExists(geoPath);
  if (!previousGeo) {
    return api::errorReply(502, previousGeo.error().message());
  }
  if (auto w = fsutil::atomicWrite(listPath, content + "\n", kFileMode); !w) {
    return api::errorReply(502, w.error().message());
  }
  if (auto w = fsutil::atomicWrite(geoPath, renderChinaGeo(listPath), kFileMode); !w) {
    restore(listPath, *previousList);
    return api::errorReply(502, w.error().message());
  }
  if (auto tested = validateRouteConfig(); !tested) {
    restore(geoPath, *previousGeo);
    restore(listPath, *previousList);
    return api::errorReply(502, tested.error().prefixed(kRejectedPrefix).message());
  }
  if (auto reloaded = reloadRouteConfig(); !reloaded) {
    return api::errorReply(502, reloaded.error().message());
  }
  base::SortedJson out;
  out["ok"] = true;
  out["bytes"] = content.size();
  return api::writeJSON(200, out);
}

}  // namespace agent
