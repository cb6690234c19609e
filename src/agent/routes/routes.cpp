#include "agent/routes/routes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

#include "agent/nginx/conf_tokens.h"
#include "agent/nginx/nginx.h"
#include "agent/routes/etag.h"
#include "agent/routes/limits.h"
#include "agent/routes/listen_sockets.h"
#include "base/domain.h"
#include "base/file.h"
#include "base/process.h"
#include "base/text.h"
#include "fetch/fetch.h"
#include "fsutil/atomic_write.h"
#include "fsutil/versions.h"

namespace agent {

namespace {

constexpr int kKeepVersions = 10;
constexpr std::string_view kRoutePrefix = "zentrop-";
constexpr std::string_view kRouteSuffix = ".conf";
constexpr std::string_view kConfigFileLine = "# configuration file ";
constexpr std::string_view kHashBucketHint =
    "; the domain is too long for nginx's server name table: set server_names_hash_bucket_size "
    "128; (256 for names over 110 characters) in the http block of nginx's configuration";
constexpr size_t kProbeBodyLimit = 200;
constexpr long kProbeTimeoutMs = 5000;

}  // namespace

LimitState limitEntryOf(const std::string& stateDir, const std::string& domain) {
  LimitState out;
  if (auto state = readLimitState(stateDir)) {
    if (auto it = state->find(domain); it != state->end()) {
      out.insert(*it);
    }
  }
  return out;
}

std::string pathDomain(std::string_view segment) {
  std::string domain = base::normalizeDomain(segment);
  return base::validDomain(domain) ? domain : "";
}

std::vector<std::string> strayRouteCopies(std::string_view nginxDump, std::string_view path,
                                          std::string_view fileName) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (std::string_view line : base::split(nginxDump, '\n')) {
    line = base::trimSpace(line);
    if (!base::startsWith(line, kConfigFileLine)) {
      continue;
    }
    std::string_view p = base::trimSpace(line.substr(kConfigFileLine.size()));
    if (base::endsWith(p, ":")) {
      p.remove_suffix(1);
    }
    if (p == path || base::pathBase(p) != fileName || seen.contains(p)) {
      continue;
    }
    seen.emplace(p);
    out.emplace_back(p);
  }
  return out;
}

std::vector<std::vector<std::string>> strayRouteCopiesOf(std::string_view nginxDump,
                                                         const std::vector<std::string>& paths) {
  std::vector<std::vector<std::string>> out(paths.size());
  std::unordered_map<std::string_view, std::vector<size_t>> byName;
  for (size_t i = 0; i < paths.size(); ++i) {
    byName[base::pathBase(paths[i])].push_back(i);
  }
  std::vector<std::set<std::string, std::less<>>> seen(paths.size());
  for (std::string_view line : base::split(nginxDump, '\n')) {
    line = base::trimSpace(line);
    if (!base::startsWith(line, kConfigFileLine)) {
      continue;
    }
    std::string_view p = base::trimSpace(line.substr(kConfigFileLine.size()));
    if (base::endsWith(p, ":")) {
      p.remove_suffix(1);
    }
    auto it = byName.find(base::pathBase(p));
    if (it == byName.end()) {
      continue;
    }
    for (size_t i : it->second) {
      if (p != paths[i] && seen[i].emplace(p).second) {
        out[i].emplace_back(p);
      }
    }
  }
  return out;
}

bool serverNameConflictWarned(std::string_view nginxOutput, std::string_view domain) {
  const std::string needle = "conflicting server name \"" + base::toLower(domain) + "\"";
  return base::contains(base::toLower(nginxOutput), needle);
}

std::vector<std::string> filesNamingServer(std::string_view nginxDump, std::string_view domain,
                                           std::string_view ownPath) {
  std::vector<std::string> out;
  const std::string want = base::toLower(domain);
  for (const nginx::DumpSection& file : nginx::dumpSections(nginxDump)) {
    if (file.path == ownPath) {
      continue;
    }
    bool inServerName = false;
    for (const nginx::ConfToken& t : nginx::tokenizeConf(file.body)) {
      if (t.kind != nginx::TokenKind::kWord) {
        inServerName = false;
      } else if (!inServerName) {
        inServerName = t.text == "server_name";
      } else if (base::toLower(t.text) == want &&
                 std::find(out.begin(), out.end(), file.path) == out.end()) {
        out.emplace_back(file.path);
      }
    }
  }
  return out;
}

std::vector<std::string> shadowingFiles(const nginx::DumpInfo& view, std::string_view domain,
                                        const std::string& own, std::string_view ownText) {
  const std::vector<std::string> ownSockets = socketsServing(ownText, domain);
  // The place of a file in nginx's reading order; a file not loaded yet goes
  // where the glob of its directory puts it: before the first later name.
  auto place = [&](const std::string& f) -> double {
    const auto& files = view.files;
    if (auto it = std::find(files.begin(), files.end(), f); it != files.end()) {
      return static_cast<double>(it - files.begin());
    }
    const std::string dir = base::pathDir(f);
    double after = static_cast<double>(files.size());
    for (size_t i = 0; i < files.size(); ++i) {
      if (base::pathDir(files[i]) == dir) {
        if (files[i] > f) {
          return static_cast<double>(i) - 0.5;
        }
        after = static_cast<double>(i) + 0.5;
      }
    }
    return after;
  };
  std::vector<std::string> out;
  for (size_t i : view.filesNaming(domain)) {
    const std::string& f = view.parts[i].path;
    if (f == own || place(f) >= place(own) || std::find(out.begin(), out.end(), f) != out.end()) {
      continue;
    }
    const std::vector<std::string> theirs = socketsServing(view.body(view.parts[i]), domain);
    std::vector<std::string> shared;
    std::set_intersection(theirs.begin(), theirs.end(), ownSockets.begin(), ownSockets.end(),
                          std::back_inserter(shared));
    if (!shared.empty()) {
      out.push_back(f);
    }
  }
  return out;
}

std::vector<std::string> routeShadowedBy(const nginx::DumpInfo& view, std::string_view domain,
                                         const std::string& own, std::string_view ownText) {
  // A view the agent assembled holds no warnings of nginx's: the files
  // alone decide.
  if (!view.assembled && !serverNameConflictWarned(view.text, domain)) {
    return {};
  }
  return shadowingFiles(view, domain, own, ownText);
}

base::Result<void> checkRouteServed(nginx::Nginx& nginx, std::string_view domain,
                                    std::string_view content) {
  std::shared_ptr<const nginx::DumpInfo> view = nginx.view();
  if (!view) {
    return {};
  }
  const std::string own = base::pathJoin(nginx.confDir().current(), routeFileName(domain));
  const std::vector<std::string> before = routeShadowedBy(*view, domain, own, content);
  if (before.empty()) {
    return {};
  }
  return base::fail(base::Error::conflict(conflictMessage(domain, before)));
}

std::string withHashBucketHint(const std::string& error) {
  return base::contains(error, "server_names_hash_bucket_size")
             ? error + std::string(kHashBucketHint)
             : error;
}

std::string conflictMessage(std::string_view domain, const std::vector<std::string>& others) {
  std::string m = "nginx ignores the route: another server block is named " + std::string(domain);
  if (!others.empty()) {
    m += " in " + base::join(others, ", ");
  }
  return m;
}

std::string routeDomainOf(std::string_view fileName) {
  if (fileName.size() <= kRoutePrefix.size() + kRouteSuffix.size() ||
      !base::startsWith(fileName, kRoutePrefix) || !base::endsWith(fileName, kRouteSuffix)) {
    return "";
  }
  fileName.remove_prefix(kRoutePrefix.size());
  fileName.remove_suffix(kRouteSuffix.size());
  return std::string(fileName);
}

std::optional<std::vector<std::string>> routeFileDomains(const std::string& dir) {
  if (dir.empty()) {
    return std::nullopt;
  }
  auto entries = base::listDir(dir);
  if (!entries) {
    return std::nullopt;
  }
  std::vector<std::string> out;
  for (const base::DirEntry& e : *entries) {
    if (e.isDir) {
      continue;
    }
    if (std::string domain = routeDomainOf(e.name); !domain.empty()) {
      out.push_back(std::move(domain));
    }
  }
  // Sorted names do not give sorted domains: "zentrop-a-b.conf" comes before
  // "zentrop-a.conf" while "a" comes before "a-b".
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<bool> routeFilesInDump(std::string_view nginxDump, std::string_view dir,
                                   const std::vector<std::string>& domains) {
  std::vector<bool> loaded(domains.size(), false);
  std::unordered_map<std::string_view, size_t> index;
  size_t longest = 0;
  for (size_t i = 0; i < domains.size(); ++i) {
    index.emplace(domains[i], i);
    longest = std::max(longest, domains[i].size());
  }
  // Every occurrence of a route file's path begins with an occurrence of
  // this prefix, so one search finds them all; a search per domain would
  // scan the whole dump once per route.
  const std::string prefix = base::pathJoin(dir, kRoutePrefix);
  for (size_t pos = nginxDump.find(prefix); pos != std::string_view::npos;
       pos = nginxDump.find(prefix, pos + 1)) {
    std::string_view tail = nginxDump.substr(pos + prefix.size(), longest + kRouteSuffix.size());
    for (size_t end = tail.find(kRouteSuffix); end != std::string_view::npos;
         end = tail.find(kRouteSuffix, end + 1)) {
      if (auto it = index.find(tail.substr(0, end)); it != index.end()) {
        loaded[it->second] = true;
      }
    }
  }
  return loaded;
}

VhostProbe probeVhost(int64_t port, const std::string& host) {
  fetch::GetRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  req.protocols = "http";
  req.hostHeader = host;
  req.followRedirects = false;
  // A loopback check: proxy settings from the environment must not apply.
  req.noProxy = true;
  req.timeout = std::chrono::milliseconds(kProbeTimeoutMs);
  std::string body;
  auto got = fetch::get(req, [&body](long, std::string_view data) {
    const size_t take = std::min(data.size(), kProbeBodyLimit - body.size());
    body.append(data.substr(0, take));
    // Taking less makes the transfer stop; what was read counts.
    return take;
  });
  if (!got) {
    return {0, got.error().message()};
  }
  if (got->status <= 0) {
    return {0, got->error};
  }
  // A reply arrived; an error while reading its body only ends the body.
  return {static_cast<int>(got->status), std::string(base::trimSpace(body))};
}

namespace routes {

namespace {

std::string routePath(const std::string& dir, const std::string& domain) {
  return base::pathJoin(dir, routeFileName(domain));
}

}  // namespace

Routes::Routes(nginx::Nginx& nginx, std::string stateDir, std::string certsDir,
               size_t maxBatchItems)
    : nginx_(nginx),
      stateDir_(std::move(stateDir)),
      certsDir_(std::move(certsDir)),
      maxBatchItems_(maxBatchItems) {}

api::RouteTable Routes::routes() {
  auto bind = [this](api::Reply (Routes::*h)(const api::Request&)) {
    return [this, h](const api::Request& req) { return (this->*h)(req); };
  };
  return {
      {"GET", "/api/v1/routes", 0, bind(&Routes::list)},
      {"PUT", "/api/v1/routes", kRouteBodyLimit, bind(&Routes::putRoute)},
      {"POST", "/api/v1/routes/batch", batchBodyLimit(maxBatchItems_), bind(&Routes::batchRoutes)},
      {"GET", "/api/v1/routes/{domain}/conf", 0, bind(&Routes::routeConf)},
      {"GET", "/api/v1/routes/{domain}/versions", 0, bind(&Routes::routeVersions)},
      {"GET", "/api/v1/routes/{domain}/versions/{name}", 0, bind(&Routes::routeVersion)},
      {"POST", "/api/v1/routes/{domain}/versions/{name}/rollback", 0, bind(&Routes::rollbackRoute)},
      {"PUT", "/api/v1/china-cidr", 16777216, bind(&Routes::putChinaCIDR)},
      {"DELETE", "/api/v1/routes/{domain}", 0, bind(&Routes::deleteRoute)},
  };
}

base::Result<void> Routes::writeContent(const std::string& path, const std::string& content,
                                        nginx::Change& change, const LimitState& limitsBefore,
                                        const std::optional<std::string>& passwordBefore) {
  auto current = base::readFileIfExists(path);
  if (!current) {
    return base::fail(current.error());
  }
  if (*current) {
    std::vector<std::pair<std::string_view, std::string>> companions = {
        {kLimitsCompanion, encodeLimitState(limitsBefore)}};
    if (passwordBefore) {
      companions.emplace_back(kPasswordCompanion, *passwordBefore);
    }
    auto v = nginx::saveVersion(change, path, **current, kKeepVersions, companions);
    if (!v) {
      return base::fail(v.error());
    }
  }
  return change.write(path, content, kRouteFileMode);
}

base::Result<void> Routes::writeRoute(RouteWrite& w, nginx::Change& change) {
  auto dir = nginx_.confDir().resolve();
  if (!dir) {
    return base::fail(dir.error());
  }
  if (auto r = renderRoute(w); !r) {
    return r;
  }
  // The limit files go back with the route file when the change does not
  // take, so no route file in force names a zone that is not declared.
  const std::string domain = base::normalizeDomain(w.req.Domain);
  const LimitState limitsBefore = limitEntryOf(stateDir_, domain);
  if (auto r = applyLimitState(change, stateDir_, limitsFilePath(*dir), w.req); !r) {
    return r;
  }
  return writeRouteFiles(w, change, *dir, limitsBefore);
}

base::Result<void> Routes::renderRoute(RouteWrite& w) {
  const RouteRequest& req = w.req;
  if (req.ChinaOnly) {
    struct stat st;
    if (::stat(chinaListPath(stateDir_).c_str(), &st) != 0) {
      return base::fail(base::Error::invalid(std::string(kChinaListMissing)));
    }
  }
  auto content = nginxRoute(req, routeCertDir(req, certsDir_), w.passwords);
  if (!content) {
    return base::fail(content.error());
  }
  w.content = std::move(*content);
  return {};
}

base::Result<void> Routes::writeRouteFiles(RouteWrite& w, nginx::Change& change,
                                           const std::string& dir, const LimitState& limitsBefore) {
  const RouteRequest& req = w.req;
  const std::string domain = base::normalizeDomain(req.Domain);
  const std::string path = routePath(dir, domain);
  // The login in force goes beside the version of the route file, so that a
  // rollback brings both back.
  auto passwordBefore = base::readFileIfExists(basicAuthFilePath(stateDir_, domain));
  if (!passwordBefore) {
    return base::fail(passwordBefore.error());
  }
  if (const std::string user(base::trimSpace(req.BasicAuthUser)); !user.empty()) {
    auto file =
        planBasicAuthSecret(stateDir_, domain, user, base::trimSpace(req.BasicAuthPassword));
    if (!file) {
      return base::fail(file.error());
    }
    if (auto r = shareBasicAuthDirs(w.passwords); !r) {
      return r;
    }
    // The workers open the file on every request: it must be readable by
    // their group, not only the master's user.
    if (auto r = change.write(file->path, file->content, 0640, w.passwords.readerGroup); !r) {
      return r;
    }
    w.generated = std::move(file->generated);
  }
  if (!w.strays && w.nginxDump) {
    w.strays = strayRouteCopies(*w.nginxDump, path, routeFileName(domain));
  }
  if (w.strays) {
    // Managed copies of the route that nginx loads from elsewhere would
    // clash with it; an unmanaged file of the same name is the user's.
    for (const std::string& p : *w.strays) {
      auto stray = base::readFile(p);
      if (stray && base::startsWith(*stray, kManagedPrefix)) {
        if (auto r = change.remove(p); !r) {
          return r;
        }
      }
    }
  }
  return writeContent(path, w.content, change, limitsBefore, *passwordBefore);
}

api::Reply Routes::putRoute(const api::Request& httpReq) {
  auto req = decodeRouteRequest(httpReq);
  if (!req) {
    return api::errorReply(400, "invalid JSON");
  }
  if (auto valid = validateRoute(*req); !valid) {
    return api::errorReply(400, valid.error().message());
  }
  // Consulted before the change lock is taken: the probe has its own lock.
  if (nginx_.probe().Missing) {
    return api::errorReply(502, kRouteNginxMissing);
  }
  if (const std::string d = httpReq.queryValue("dry_run"); d == "1" || d == "true") {
    return dryRun(*req, httpReq.ifMatch);
  }
  const std::string domain = base::normalizeDomain(req->Domain);
  const std::string user(base::trimSpace(req->BasicAuthUser));
  std::string generated;
  std::string newContent;
  {
    nginx::Change change(nginx_);
    change.countAs(nginx::ChangeKind::kRoutePut);
    // Checked before anything is written, under the change lock: of two
    // writers holding the same tag only the first passes. A directory that
    // cannot be resolved fails in writeRoute with its own error.
    if (!httpReq.ifMatch.empty()) {
      auto dir = nginx_.confDir().resolve();
      if (dir && !ifMatchAllowsFile(httpReq.ifMatch, routePath(*dir, domain))) {
        change.settle(nginx::ChangeOutcome::kPreconditionFailed);
        return preconditionFailed();
      }
    }
    const std::shared_ptr<const std::string> dump = nginx_.dump();
    RouteWrite w{
        *req, {stateDir_, ""}, dump ? std::optional<std::string_view>(*dump) : std::nullopt};
    if (dump && !user.empty()) {
      w.passwords.readerGroup = workerGroup(dump);
    }
    auto applied = writeRoute(w, change);
    if (applied) {
      // nginx passes a second server block of the same name with a warning
      // and keeps serving the first: the route would not be served.
      applied = change.apply([&] { return checkRouteServed(nginx_, domain, w.content); });
    }
    if (!applied) {
      change.restore();
      base::SortedJson out = base::SortedJson::object();
      if (!w.generated.empty() && change.inForce()) {
        // Only the reload failed: the route file in force names this password
        // file, so it stays, and this reply is the one chance to show it.
        out["basic_auth_user"] = user;
        out["basic_auth_password"] = w.generated;
      }
      out["error"] = withHashBucketHint(applied.error().message());
      return api::writeJSON(applied.error().kind() == base::ErrorKind::kConflict ? 409 : 502, out);
    }
    generated = std::move(w.generated);
    newContent = std::move(w.content);
  }
  // The change lock is released: the check request below may take seconds.
  base::SortedJson out = base::SortedJson::object();
  out["ok"] = true;
  out["domain"] = domain;
  out["websocket"] = req->WebSocket;
  if (!generated.empty()) {
    out["basic_auth_user"] = user;
    out["basic_auth_password"] = generated;
  }
  if (req->VhostPort > 0) {
    VhostProbe probe = probeVhost(req->VhostPort, domain);
    out["probe_status"] = probe.status;
    out["probe_ok"] = probe.status >= 200 && probe.status <= 399;
    out["probe_notfound"] = probe.status == 404;
    out["probe_body_snip"] = probe.text;
  }
  api::Reply reply = api::writeJSON(200, out);
  addETag(reply, newContent);
  return reply;
}

std::expected<Routes::DeployedRoute, api::Reply> Routes::readDeployedRoute(
    const api::Request& req) const {
  const std::string domain = pathDomain(req.param("domain"));
  if (domain.empty()) {
    return std::unexpected(api::errorReply(400, "invalid domain"));
  }
  // While the managed directory is unknown there is no route to read; a bare
  // file name would be looked up in the working directory.
  const std::string dir = nginx_.confDir().current();
  if (base::trimSpace(dir).empty()) {
    return std::unexpected(api::errorReply(404, kRouteNotDeployed));
  }
  std::string path = routePath(dir, domain);
  // While a change runs, its file under test is not yet the route.
  auto content = nginx_.readInForce(path);
  if (!content || !*content) {
    return std::unexpected(api::errorReply(404, kRouteNotDeployed));
  }
  return DeployedRoute{domain, std::move(path), std::move(**content)};
}

api::Reply Routes::routeConf(const api::Request& req) {
  auto route = readDeployedRoute(req);
  if (!route) {
    return std::move(route.error());
  }
  base::SortedJson out;
  out["domain"] = route->domain;
  out["content"] = route->content;
  api::Reply reply = api::writeJSON(200, out);
  addETag(reply, route->content);
  return reply;
}

api::Reply Routes::deleteRoute(const api::Request& req) {
  const std::string domain = pathDomain(req.param("domain"));
  if (domain.empty()) {
    return api::errorReply(400, "invalid domain");
  }
  nginx::Change change(nginx_);
  change.countAs(nginx::ChangeKind::kRouteDelete);
  // Found as a PUT finds it: while the managed directory is unknown nothing
  // could be deleted, and a reply of success would be untrue.
  auto dir = nginx_.confDir().resolve();
  if (!dir) {
    return api::errorReply(503, dir.error().message());
  }
  const std::string path = routePath(*dir, domain);
  if (!ifMatchAllowsFile(req.ifMatch, path)) {
    change.settle(nginx::ChangeOutcome::kPreconditionFailed);
    return preconditionFailed();
  }
  // The route file, its versions and its limit entry go in one change: when
  // nginx does not take it, all of them come back.
  if (auto r = clearLimitState(change, stateDir_, limitsFilePath(*dir), domain); !r) {
    return api::errorReply(502, r.error().message());
  }
  for (auto r : {change.remove(path), change.removeTree(fsutil::VersionsDir(path))}) {
    if (!r) {
      return api::errorReply(502, r.error().message());
    }
  }
  if (auto applied = change.apply(); !applied) {
    return api::errorReply(502, applied.error().message());
  }
  base::SortedJson out;
  out["ok"] = true;
  out["domain"] = domain;
  return api::writeJSON(200, out);
}

base::Json Routes::details() const {
  base::Json items = base::Json::array();
  const std::string dir = nginx_.confDir().current();
  auto domains = routeFileDomains(dir);
  if (!domains || domains->empty()) {
    return items;
  }
  // One dump answers for every file: the configuration is the same for all.
  const std::shared_ptr<const std::string> dump = nginx_.dump();
  const std::vector<bool> loaded =
      dump ? routeFilesInDump(*dump, dir, *domains) : std::vector<bool>(domains->size(), false);
  const std::map<std::string, base::Json> drift =
      driftView_ ? driftView_() : std::map<std::string, base::Json>{};
  for (size_t i = 0; i < domains->size(); ++i) {
    // A map-like item: keys in ascending byte order.
    base::Json item = base::Json::object();
    item["domain"] = (*domains)[i];
    auto d = drift.find((*domains)[i]);
    item["drift"] = d == drift.end() ? base::Json(nullptr) : d->second;
    item["file_exists"] = true;
    item["loaded"] = static_cast<bool>(loaded[i]);
    item["syntax_ok"] = dump != nullptr;
    items.push_back(std::move(item));
  }
  return items;
}

api::Reply Routes::list(const api::Request&) { return api::writeJSON(200, details()); }

std::string Routes::workerGroup(const std::shared_ptr<const std::string>& dump) {
  return workerGroup_.get(dump, [&] { return nginxWorkerGroup(*dump); });
}

std::optional<std::vector<std::string>> Routes::routeNames() const {
  auto domains = routeFileDomains(nginx_.confDir().current());
  if (!domains) {
    return std::vector<std::string>{};
  }
  if (domains->empty()) {
    return std::nullopt;
  }
  return domains;
}

bool Routes::servesCertDir(const std::string& certDir) const {
  const std::string confDir = nginx_.confDir().current();
  if (base::trimSpace(confDir).empty()) {
    return false;
  }
  auto entries = base::listDir(confDir);
  if (!entries) {
    return false;
  }
  const std::string needle = certDir + "/";
  for (const base::DirEntry& e : *entries) {
    if (e.isDir || routeDomainOf(e.name).empty()) {
      continue;
    }
    auto content = base::readFile(base::pathJoin(confDir, e.name));
    if (content && content->find(needle) != std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace routes

}  // namespace agent
