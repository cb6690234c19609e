#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/api/route.h"
#include "agent/nginx/change.h"
#include "agent/nginx/nginx.h"
#include "agent/routes/basic_auth.h"
#include "agent/routes/batch.h"
#include "agent/routes/limits.h"
#include "agent/routes/route_render.h"
#include "base/json.h"
#include "base/per_owner.h"

// Routes: the write path, the listing, versions and rollback, and the China
// list.
namespace agent {

// The mode of every route file the agent writes.
inline constexpr unsigned kRouteFileMode = 0640;

inline constexpr std::string_view kRouteNotDeployed = "该域名尚未部署反代";
inline constexpr std::string_view kChinaListMissing =
    "启用「仅中国大陆 IP」前需先同步中国 IP 段（请在公网反代页触发同步后重试）";
inline constexpr std::string_view kLimitReadFailed = "读取限流状态失败，已保留原文件";
inline constexpr std::string_view kRouteNginxMissing =
    "VPS 未安装 Nginx（或不在常见路径）：请先安装（apt install nginx / yum install nginx），"
    "或在「公网反代」页点「一键安装 Nginx」后再部署";

// One route write: what putRoute and the batch hand to the per-route steps
// (Routes::renderRoute, Routes::writeRouteFiles) and what they learn back.
struct RouteWrite {
  const RouteRequest& req;
  // Where the password file goes and which group nginx's workers read it as.
  BasicAuthStore passwords;
  // Output of a successful `nginx -T` taken under the same lock before
  // anything was written (the caller keeps it); nullopt skips the sweep of
  // stray copies.
  std::optional<std::string_view> nginxDump;
  // The managed copies to sweep when already found (strayRouteCopiesOf, for
  // many routes at once); nullopt: found in nginxDump.
  std::optional<std::vector<std::string>> strays{};
  // The password generated for the route's user, if one was.
  std::string generated{};
  // The route file as written.
  std::string content{};
};

// The hidden companions of a route version that hold the route's limit
// entry and its password file.
inline constexpr std::string_view kLimitsCompanion = "limits";
inline constexpr std::string_view kPasswordCompanion = "htpasswd";

// The limit entry of domain in the state under stateDir (empty when it has
// none or the state cannot be read).
LimitState limitEntryOf(const std::string& stateDir, const std::string& domain);

// A {domain} path segment trimmed and lower-cased, or "" when that is not a
// valid domain.
std::string pathDomain(std::string_view segment);

// The files that `nginx -T` output names on its "# configuration file PATH:"
// lines whose final element is fileName, other than path itself: copies of
// one route that nginx loads from elsewhere. In output order, distinct.
std::vector<std::string> strayRouteCopies(std::string_view nginxDump, std::string_view path,
                                          std::string_view fileName);

// strayRouteCopies of each of paths (its file name its final element), in
// one pass over the dump for all of them.
std::vector<std::vector<std::string>> strayRouteCopiesOf(std::string_view nginxDump,
                                                         const std::vector<std::string>& paths);

// Whether nginx's test output warns that it ignores a server block named
// domain ("conflicting server name \"DOMAIN\" on ADDR, ignored"). Pure.
bool serverNameConflictWarned(std::string_view nginxOutput, std::string_view domain);

// The files in `nginx -T` output, other than ownPath, whose server_name
// directives name domain (any case), in output order. Pure.
std::vector<std::string> filesNamingServer(std::string_view nginxDump, std::string_view domain,
                                           std::string_view ownPath);

// The files of view other than own whose server block named domain nginx
// reads before own's (own placed as its directory's glob would place it, when
// nginx does not load it yet) and listens on a socket where own's block of
// that name listens too (ownText: own's text as the change writes it): the
// blocks that keep the name. Blocks of the name on other addresses or ports
// are served beside the route and keep nothing from it. Pure.
std::vector<std::string> shadowingFiles(const nginx::DumpInfo& view, std::string_view domain,
                                        const std::string& own, std::string_view ownText);

// shadowingFiles where nginx's own words allow a clash: a view nginx printed
// ("nginx -T") warns "conflicting server name" for domain, or the agent
// assembled the view itself and no nginx words are there to ask. Pure.
std::vector<std::string> routeShadowedBy(const nginx::DumpInfo& view, std::string_view domain,
                                         const std::string& own, std::string_view ownText);

// The check PUT, a batch's puts and an adopted hand edit share, run once
// nginx accepted the files (Change::apply's check): the route of domain,
// whose file in the managed directory holds content, is served, rather than
// shadowed by another server block of its name (routeShadowedBy over the
// current view). Errors: kConflict with conflictMessage.
base::Result<void> checkRouteServed(nginx::Nginx& nginx, std::string_view domain,
                                    std::string_view content);

// error with a hint where nginx names server_names_hash_bucket_size: nginx
// names the setting but not where it goes or what suffices.
std::string withHashBucketHint(const std::string& error);

// The refusal of a route that another server block shadows: "nginx ignores
// the route: another server block is named DOMAIN in FILE, ...".
std::string conflictMessage(std::string_view domain, const std::vector<std::string>& others);

// The domain of a route file name ("zentrop-" + domain + ".conf"), or "" when
// the name is not one.
std::string routeDomainOf(std::string_view fileName);

// The domains of the route files (regular entries, not directories) in dir,
// in ascending byte order; nullopt when dir cannot be listed.
std::optional<std::vector<std::string>> routeFileDomains(const std::string& dir);

// For each domain, whether nginxDump contains the full path of its route file
// in dir (dir joined with "zentrop-" + domain + ".conf"), i.e. nginx loads it.
// One pass over the dump for all domains.
std::vector<bool> routeFilesInDump(std::string_view nginxDump, std::string_view dir,
                                   const std::vector<std::string>& domains);

// The mainland-China list (stateDir + "/geo/china.conf"); a China-only
// route cannot be written while it does not exist.
std::string chinaListPath(std::string_view stateDir);
// nginxConfDir + "/zentropagent-china.conf".
std::string chinaGeoFilePath(std::string_view nginxConfDir);
// The geo file: the managed marker and a geo block that sets
// $zentrop_china_client to 0 for every address not in the list at listPath.
std::string renderChinaGeo(std::string_view listPath);

// The result of the check request of a route write.
struct VhostProbe {
  int status = 0;    // 0: the request failed
  std::string text;  // up to 200 bytes of the body, trimmed; or the error
};

// GET http://127.0.0.1:port/ with the Host header host: 5 s in all, no
// redirects followed, no proxy, at most 200 bytes of the body read.
VhostProbe probeVhost(int64_t port, const std::string& host);

namespace routes {

// The routes component. Every change goes through one nginx::Change; reads
// need no lock (files are replaced atomically).
class Routes {
 public:
  // stateDir: limit state, password files and the China list; certsDir: where
  // a route's certificate directory defaults to; maxBatchItems: the most
  // changes one batch may hold.
  Routes(nginx::Nginx& nginx, std::string stateDir, std::string certsDir,
         size_t maxBatchItems = kDefaultMaxBatchItems);

  api::RouteTable routes();

  api::Reply list(const api::Request& req);
  api::Reply putRoute(const api::Request& req);
  // POST /api/v1/routes/batch: many puts and deletes as one change.
  api::Reply batchRoutes(const api::Request& req);
  api::Reply routeConf(const api::Request& req);
  api::Reply deleteRoute(const api::Request& req);
  api::Reply routeVersions(const api::Request& req);
  api::Reply routeVersion(const api::Request& req);
  api::Reply rollbackRoute(const api::Request& req);
  api::Reply putChinaCIDR(const api::Request& req);

  // The domains of the route files in the managed directory; nullopt when it
  // holds none, empty when it cannot be listed.
  std::optional<std::vector<std::string>> routeNames() const;
  // Some route file in the managed directory names a file in certDir (false
  // while the directory is unknown or cannot be listed).
  bool servesCertDir(const std::string& certDir) const;
  // Inside change, gives the route files of domains that an earlier release
  // wrote without the ACME challenge location the form a PUT writes now
  // (withChallengeLocation), each old text kept as a version as a PUT keeps
  // it; a domain without a route file, and a file of another form, are left
  // alone. Returns how many files were rewritten; the caller applies the
  // change. Errors: the managed directory, a read, a write.
  base::Result<size_t> addChallengeLocations(nginx::Change& change,
                                             const std::vector<std::string>& domains);
  // The listing items, sorted by domain; one nginx -T for all of them.
  base::Json details() const;
  // Where the listing learns each route file's drift (domain -> its drift;
  // absent: none). Set once at start.
  void setDriftView(std::function<std::map<std::string, base::Json>()> view) {
    driftView_ = std::move(view);
  }

  // How many route files the managed directory holds, how many of them
  // serve TLS and how many have limits. Counted again only when the
  // directory or the limit state changed (by stat), so frequent callers
  // (the metrics) cost a few stat calls.
  struct Summary {
    size_t routes = 0;
    size_t tls = 0;
    size_t limited = 0;
  };
  Summary summary() const EXCLUDES(summaryMu_);

 private:
  // Writes every file of one route inside change (password file, stray
  // copies, limit files, the route file and its version); the caller applies
  // the change.
  base::Result<void> writeRoute(RouteWrite& w, nginx::Change& change);
  // The steps of a route write that PUT and the batch share. renderRoute
  // renders w.req into w.content and writes nothing; it fails when a
  // China-only route finds no China list. writeRouteFiles then writes, in dir
  // inside change, the route's password file (w.generated learns a generated
  // password), removes managed stray copies named by w.nginxDump, and
  // replaces the route file with w.content, the old bytes kept as a version
  // beside limitsBefore (the route's limit entry before the change) and the
  // password file before. The limit files are the caller's: one route's
  // entry for PUT, every entry at once for a batch.
  base::Result<void> renderRoute(RouteWrite& w);
  base::Result<void> writeRouteFiles(RouteWrite& w, nginx::Change& change, const std::string& dir,
                                     const LimitState& limitsBefore);
  // Replaces the route file at path inside change, the old bytes kept as a
  // version. limitsBefore: the route's limit entry while the old bytes were
  // in force, kept beside their version so that a rollback restores both.
  // passwordBefore: the route's password file while the old bytes were in
  // force (nullopt: none), kept beside the version in the same way.
  base::Result<void> writeContent(const std::string& path, const std::string& content,
                                  nginx::Change& change, const LimitState& limitsBefore,
                                  const std::optional<std::string>& passwordBefore);
  // A route file as the read handlers find it.
  struct DeployedRoute {
    std::string domain;  // normalized
    std::string path;
    std::string content;
  };
  // The route file of the request's {domain}, or the reply to send instead:
  // 400 "invalid domain", or 404 kRouteNotDeployed when the managed directory
  // is unknown or holds no readable file for the domain.
  std::expected<DeployedRoute, api::Reply> readDeployedRoute(const api::Request& req) const;
  // PUT /api/v1/routes?dry_run=1 for a validated request: the route and zone
  // file a real PUT would write, tested by nginx on a private copy of the
  // configuration (nginx::Candidate); nothing live is written and nothing
  // reloaded.
  // A stale ifMatch answers 412 as the real change does.
  api::Reply dryRun(const RouteRequest& req, std::string_view ifMatch);
  // POST /api/v1/routes/batch for a decoded batch; settles every item in
  // ledger as it goes (batchRoutes hands the ledger to the audit trail and
  // the counters).
  api::Reply runBatch(const api::Request& httpReq, const DecodedBatch& decoded,
                      BatchLedger& ledger);
  // POST /api/v1/routes/batch?dry_run=1 for a validated batch: every file the
  // batch would write, tested at once on a private copy as dryRun does.
  api::Reply batchDryRun(const RouteBatch& batch, BatchLedger& ledger);

  nginx::Nginx& nginx_;
  const std::string stateDir_;
  const std::string certsDir_;
  const size_t maxBatchItems_;
  std::function<std::map<std::string, base::Json>()> driftView_;
  // The group of nginx's workers (nginxWorkerGroup) of the last dump asked
  // about.
  std::string workerGroup(const std::shared_ptr<const std::string>& dump);
  base::PerOwner<std::string> workerGroup_;

  // The last summary and the stamps of the directory and the limit state it
  // was counted from (leaf lock).
  mutable base::Mutex summaryMu_;
  mutable std::optional<std::pair<std::vector<nginx::Stamp>, Summary>> summary_
      GUARDED_BY(summaryMu_);
};

}  // namespace routes

}  // namespace agent
