/*
 * Stores an uploaded list of China IP ranges and an nginx geo block that includes it, which sets
 * $zentrop_china_client. putChinaCIDR decodes and trims the body, refuses it if nginx is missing,
 * then writes the list and the geo file through one nginx::Change and applies it. Any write or
 * apply failure becomes a 502 reply.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "agent/routes/routes.h"
#include "base/file.h"
#include "base/json.h"
#include "base/text.h"
#include "fsutil/atomic_write.h"

namespace agent {

namespace {

// Owner read/write, group read, no access for others.
constexpr unsigned kFileMode = 0640;
constexpr std::string_view kNginxMissing = "VPS 未安装 Nginx：请先安装 Nginx 再同步中国 IP 段";

}  // namespace

std::string chinaListPath(std::string_view stateDir) {
  return base::pathJoin(stateDir, "geo/china.conf");
}

std::string chinaGeoFilePath(std::string_view nginxConfDir) {
  return base::pathJoin(nginxConfDir, "zentropagent-china.conf");
}

std::string renderChinaGeo(std::string_view listPath) {
  std::string out(kManagedMarker);
  // Addresses missing from the included list fall to the default, 0.
  out.append("geo $zentrop_china_client {\n    default 0;\n    include ");
  out.append(listPath).append(";\n}\n");
  return out;
}

namespace routes {

api::Reply Routes::putChinaCIDR(const api::Request& req) {
  std::string content;
  if (req.bodyFailed || !base::decodeObject(req.body, {{"content", &content}})) {
    return api::errorReply(400, "invalid JSON");
  }
  content = std::string(base::trimSpace(content));
  if (content.empty()) {
    return api::errorReply(400, "中国 IP 段内容为空");
  }
  if (nginx_.probe().Missing) {
    return api::errorReply(502, kNginxMissing);
  }
  nginx::Change change(nginx_);
  change.countAs(nginx::ChangeKind::kChinaList);
  auto dir = nginx_.confDir().resolve();
  if (!dir) {
    return api::errorReply(502, dir.error());
  }
  const std::string listPath = chinaListPath(stateDir_);
  const std::string geoPath = chinaGeoFilePath(*dir);
  // A list nginx rejects is taken back: left in place it would fail every
  // later configuration test, route writes included.
  for (auto r : {change.write(listPath, content + "\n", kFileMode),
                 change.write(geoPath, renderChinaGeo(listPath), kFileMode)}) {
    if (!r) {
      return api::errorReply(502, r.error());
    }
  }
  if (auto applied = change.apply(); !applied) {
    return api::errorReply(502, applied.error());
  }
  base::SortedJson out;
  out["ok"] = true;
  // Counts the trimmed content, without the newline appended on write.
  out["bytes"] = content.size();
  return api::writeJSON(200, out);
}

}  // namespace routes

}  // namespace agent
