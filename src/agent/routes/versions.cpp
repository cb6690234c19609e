#include "fsutil/versions.h"

#include "agent/nginx/change.h"
#include "agent/nginx/nginx.h"
#include "agent/routes/etag.h"
#include "agent/routes/limits.h"
#include "agent/routes/route_render.h"
#include "agent/routes/routes.h"
#include "base/file.h"
#include "base/json.h"
#include "base/text.h"
#include "base/timefmt.h"

namespace agent::routes {

namespace {

constexpr std::string_view kInvalidVersionName = "版本名无效";
constexpr std::string_view kNoSuchVersion = "版本不存在";

// The version store's own name check: one path element, not "." or "..".
bool validVersionName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos;
}

// One stored version of a route file. While the managed directory is unknown
// there is no route file (a bare name would be looked up in the working
// directory), so the answer is the store's own for a name of that form.
base::Result<std::string> readRouteVersion(const std::string& confDir, const std::string& path,
                                           const std::string& name) {
  if (base::trimSpace(confDir).empty()) {
    return base::fail(base::Error::notFound(
        std::string(validVersionName(name) ? kNoSuchVersion : kInvalidVersionName)));
  }
  return fsutil::ReadVersion(path, name);
}

}  // namespace

api::Reply Routes::routeVersions(const api::Request& req) {
  auto route = readDeployedRoute(req);
  if (!route) {
    return std::move(route.error());
  }
  auto versions = fsutil::ListVersions(route->path);
  if (!versions) {
    return api::errorReply(502, versions.error());
  }
  base::Json list = base::Json::array();
  const std::string versionsDir = fsutil::VersionsDir(route->path);
  for (const fsutil::VersionEntry& v : *versions) {
    // A version the change in flight added is no version until it takes.
    if (nginx_.addedByChangeInFlight(base::pathJoin(versionsDir, v.Name))) {
      continue;
    }
    base::Json item = base::Json::object();
    item["name"] = v.Name;
    item["size"] = v.Size;
    item["created_at"] = base::rfc3339Nano(v.CreatedAt);
    list.push_back(std::move(item));
  }
  base::Json out = base::Json::object();
  out["content"] = std::move(route->content);
  out["domain"] = route->domain;
  out["versions"] = std::move(list);
  return api::writeJSON(200, out);
}

api::Reply Routes::routeVersion(const api::Request& req) {
  const std::string domain = pathDomain(req.param("domain"));
  if (domain.empty()) {
    return api::errorReply(400, "invalid domain");
  }
  const std::string name(req.param("name"));
  const std::string dir = nginx_.confDir().current();
  auto content = readRouteVersion(dir, base::pathJoin(dir, routeFileName(domain)), name);
  if (!content) {
    return api::errorReply(404, content.error().message());
  }
  base::SortedJson out;
  out["domain"] = domain;
  out["name"] = name;
  out["content"] = *content;
  return api::writeJSON(200, out);
}

api::Reply Routes::rollbackRoute(const api::Request& req) {
  const std::string domain = pathDomain(req.param("domain"));
  if (domain.empty()) {
    return api::errorReply(400, "invalid domain");
  }
  const std::string name(req.param("name"));
  nginx::Change change(nginx_);
  change.countAs(nginx::ChangeKind::kRouteRollback);
  const std::string dir = nginx_.confDir().current();
  const std::string path = base::pathJoin(dir, routeFileName(domain));
  auto content = readRouteVersion(dir, path, name);
  if (!content) {
    return api::errorReply(404, content.error().message());
  }
  if (!ifMatchAllowsFile(req.ifMatch, base::trimSpace(dir).empty() ? "" : path)) {
    change.settle(nginx::ChangeOutcome::kPreconditionFailed);
    return preconditionFailed();
  }
  // The version's limit entry comes back in the same change: a route file
  // naming zones that are no longer declared would not load. A version kept
  // without one leaves the limits as they are.
  const LimitState limitsNow = limitEntryOf(stateDir_, domain);
  const std::string companion =
      fsutil::CompanionPath(base::pathJoin(fsutil::VersionsDir(path), name), kLimitsCompanion);
  if (auto saved = base::readFileIfExists(companion); saved && saved->has_value()) {
    auto entry = readLimitStateFile(companion);
    if (!entry) {
      return api::errorReply(502, entry.error());
    }
    const std::string zoneFile = limitsFilePath(dir);
    RouteRequest req;
    req.Domain = domain;
    if (auto it = entry->find(domain); it != entry->end()) {
      req.RateLimitRate = it->second.Rate;
      req.RateLimitBurst = it->second.Burst;
      req.ConnLimitMax = it->second.Conn;
    }
    if (auto r = applyLimitState(change, stateDir_, zoneFile, req); !r) {
      return api::errorReply(502, r.error());
    }
  }
  // The version's login comes back with it: the password file it was kept
  // with, readable by nginx's workers. A version kept without one leaves the
  // password file as it is.
  const std::string passwordPath = basicAuthFilePath(stateDir_, domain);
  auto passwordNow = base::readFileIfExists(passwordPath);
  if (!passwordNow) {
    return api::errorReply(502, passwordNow.error());
  }
  const std::string versionPath = base::pathJoin(fsutil::VersionsDir(path), name);
  if (auto saved = base::readFileIfExists(fsutil::CompanionPath(versionPath, kPasswordCompanion));
      !saved) {
    return api::errorReply(502, saved.error());
  } else if (*saved) {
    BasicAuthStore store{stateDir_, ""};
    if (auto dump = nginx_.dump()) {
      store.readerGroup = workerGroup(dump);
    }
    if (auto r = shareBasicAuthDirs(store); !r) {
      return api::errorReply(502, r.error());
    }
    if (auto r = change.write(passwordPath, **saved, 0640, store.readerGroup); !r) {
      return api::errorReply(502, r.error());
    }
  }
  // A version written by an earlier release may name its zones by their old
  // names.
  if (auto upgraded = upgradeLegacyZoneNames(*content, domain)) {
    *content = std::move(*upgraded);
  }
  if (auto written = writeContent(path, *content, change, limitsNow, *passwordNow); !written) {
    return api::errorReply(502, written.error());
  }
  if (auto applied = change.apply(); !applied) {
    return api::errorReply(502, applied.error());
  }
  base::SortedJson out;
  out["ok"] = true;
  out["domain"] = domain;
  out["name"] = name;
  api::Reply reply = api::writeJSON(200, out);
  addETag(reply, *content);
  return reply;
}

}  // namespace agent::routes
