// POST /api/v1/routes/batch: many route puts and deletes as one change.
//
// Every item is checked before the change lock is taken; under it, every
// file of every item is written in one nginx::Change, so nginx tests and
// reloads once for the whole batch, and a refusal puts back every file of
// every item. Each route goes through the same steps as a PUT (renderRoute,
// writeRouteFiles); only the limit state differs: it is computed across all
// items once and its two files written once.
//
// Whatever the reply, every item ends with one outcome in a BatchLedger,
// which the audit trail gets through the reply and the item counter counts.
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/nginx/change.h"
#include "agent/nginx/nginx.h"
#include "agent/routes/batch.h"
#include "agent/routes/etag.h"
#include "agent/routes/limits.h"
#include "agent/routes/routes.h"
#include "base/domain.h"
#include "base/file.h"
#include "base/text.h"
#include "fsutil/versions.h"

namespace agent::routes {

namespace {

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// {"domain": domain, "error": message}, the domain left out when unknown.
api::Reply itemFailed(int status, const std::string& domain, const std::string& message) {
  base::SortedJson out = base::SortedJson::object();
  if (!domain.empty()) {
    out["domain"] = domain;
  }
  out["error"] = message;
  return api::writeJSON(status, out);
}

}  // namespace

api::Reply Routes::batchRoutes(const api::Request& httpReq) {
  if (httpReq.bodyFailed) {
    return api::errorReply(400, "invalid JSON");
  }
  auto decoded = decodeRouteBatch(httpReq.body, maxBatchItems_);
  if (!decoded) {
    return api::errorReply(400, decoded.error().message());
  }
  BatchLedger ledger(decoded->items);
  api::Reply reply = runBatch(httpReq, *decoded, ledger);
  ledger.countIn(nginx_.changeStats());
  reply.auditItems = ledger.auditItems();
  return reply;
}

api::Reply Routes::runBatch(const api::Request& httpReq, const DecodedBatch& decoded,
                            BatchLedger& ledger) {
  // A failure of the batch, or of the item of domain.
  auto failed = [&](int status, const std::string& domain, const std::string& message) {
    ledger.fail(domain, message);
    return itemFailed(status, domain, message);
  };
  if (!decoded.invalid.empty()) {
    ledger.settleInvalid(decoded.invalid);
    base::SortedJson invalid = base::SortedJson::array();
    for (const InvalidItem& i : decoded.invalid) {
      invalid.push_back(base::SortedJson{{"error", i.error}, {"item", i.item}});
    }
    base::SortedJson out = base::SortedJson::object();
    out["error"] = invalidItemsMessage(decoded.invalid);
    out["invalid"] = std::move(invalid);
    return api::writeJSON(400, out);
  }
  const RouteBatch& batch = decoded.batch;
  // Consulted before the change lock is taken: the probe has its own lock.
  if (nginx_.probe().Missing) {
    return failed(502, "", std::string(kRouteNginxMissing));
  }
  if (const std::string d = httpReq.queryValue("dry_run"); d == "1" || d == "true") {
    return batchDryRun(batch, ledger);
  }

  // One per put, in item order.
  struct PutOutcome {
    std::string domain;
    std::string user;
    std::string certDir;
    bool existed = false;
    bool changed = false;
  };
  std::vector<RouteWrite> writes;
  std::vector<PutOutcome> puts;
  std::vector<bool> deleted;  // per delete: a route file was there
  writes.reserve(batch.puts.size());
  puts.reserve(batch.puts.size());
  {
    nginx::Change change(nginx_);
    change.countAs(nginx::ChangeKind::kRouteBatch);
    auto dir = nginx_.confDir().resolve();
    if (!dir) {
      return failed(502, "", dir.error().message());
    }
    // Checked before anything is written, under the change lock, as PUT
    // checks its If-Match header.
    for (const auto& [domain, tag] : batch.ifMatch) {
      if (!ifMatchAllowsFile(tag, base::pathJoin(*dir, routeFileName(domain)))) {
        change.settle(nginx::ChangeOutcome::kPreconditionFailed);
        ledger.settleDomain(domain, nginx::BatchItemOutcome::kPreconditionFailed,
                            std::string(kPreconditionFailed));
        return preconditionFailed(domain);
      }
    }
    if (batch.size() == 0) {
      return api::writeJSON(200,
                            base::SortedJson{{"items", base::SortedJson::array()}, {"ok", true}});
    }
    auto limitsBefore = readLimitState(stateDir_);
    if (!limitsBefore) {
      return failed(502, "", limitsBefore.error().wrap(kLimitReadFailed).message());
    }
    std::shared_ptr<const std::string> dump;
    std::optional<std::string_view> dumpView;
    std::string readerGroup;
    if (!batch.puts.empty()) {
      dump = nginx_.dump();
      if (dump) {
        dumpView = *dump;
        readerGroup = workerGroup(dump);
      }
    }

    // Rendered first: a route that cannot be rendered fails the batch before
    // anything is written.
    LimitState limits = *limitsBefore;
    for (const RouteRequest& req : batch.puts) {
      PutOutcome& o = puts.emplace_back();
      o.domain = base::normalizeDomain(req.Domain);
      o.user = std::string(base::trimSpace(req.BasicAuthUser));
      o.certDir = req.tlsEnabled() ? routeCertDir(req, certsDir_) : "";
      RouteWrite& w = writes.emplace_back(RouteWrite{req, {stateDir_, ""}, dumpView});
      if (!o.user.empty()) {
        w.passwords.readerGroup = readerGroup;
      }
      if (auto r = renderRoute(w); !r) {
        return failed(502, o.domain, r.error().message());
      }
      limits = withRouteLimits(std::move(limits), req);
    }
    for (const std::string& domain : batch.deletes) {
      limits.erase(domain);
    }
    // What the batch touches first, in one flush of the journal rather
    // than one per file.
    std::vector<std::string> recorded = {limitsStatePath(stateDir_), limitsFilePath(*dir)};
    std::vector<std::string> routeFiles;
    for (const PutOutcome& o : puts) {
      routeFiles.push_back(base::pathJoin(*dir, routeFileName(o.domain)));
      if (!o.user.empty()) {
        recorded.push_back(basicAuthFilePath(stateDir_, o.domain));
      }
    }
    recorded.insert(recorded.end(), routeFiles.begin(), routeFiles.end());
    for (const std::string& domain : batch.deletes) {
      recorded.push_back(base::pathJoin(*dir, routeFileName(domain)));
    }
    if (auto r = change.record(recorded); !r) {
      return failed(502, "", r.error().message());
    }
    // One pass over the dump finds the stray copies of every route.
    if (dumpView) {
      std::vector<std::vector<std::string>> strays = strayRouteCopiesOf(*dumpView, routeFiles);
      for (size_t i = 0; i < writes.size(); ++i) {
        writes[i].strays = std::move(strays[i]);
      }
    }
    // One state for all items: the limit files are written once. A PUT
    // writes them even when its entry stays the same, and so does a batch
    // with a put.
    if (!batch.puts.empty() || limits != *limitsBefore) {
      if (auto r = writeLimitState(change, stateDir_, limitsFilePath(*dir), limits); !r) {
        return failed(502, "", r.error().message());
      }
    }
    for (size_t i = 0; i < writes.size(); ++i) {
      PutOutcome& o = puts[i];
      const std::string path = base::pathJoin(*dir, routeFileName(o.domain));
      auto current = base::readFileIfExists(path);
      if (!current) {
        return failed(502, o.domain, current.error().message());
      }
      const std::string passwordPath = basicAuthFilePath(stateDir_, o.domain);
      auto passwordBefore = base::readFileIfExists(passwordPath);
      if (!passwordBefore) {
        return failed(502, o.domain, passwordBefore.error().message());
      }
      LimitState entry;
      if (auto it = limitsBefore->find(o.domain); it != limitsBefore->end()) {
        entry.insert(*it);
      }
      if (auto r = writeRouteFiles(writes[i], change, *dir, entry); !r) {
        return failed(502, o.domain, r.error().message());
      }
      ledger.addPath(i, path);
      ledger.addPath(i, passwordPath);
      for (const std::string& stray : writes[i].strays.value_or(std::vector<std::string>{})) {
        ledger.addPath(i, stray);
      }
      // A route is more than its file: its login and its limits count too.
      auto passwordAfter = base::readFileIfExists(passwordPath);
      auto limitNow = limits.find(o.domain);
      auto limitThen = limitsBefore->find(o.domain);
      o.existed = current->has_value();
      o.changed = !o.existed || **current != writes[i].content || !passwordAfter ||
                  *passwordAfter != *passwordBefore ||
                  (limitNow == limits.end()) != (limitThen == limitsBefore->end()) ||
                  (limitNow != limits.end() && limitNow->second != limitThen->second);
    }
    // As DELETE does: the route file and its versions go; the password
    // file stays.
    for (size_t i = 0; i < batch.deletes.size(); ++i) {
      const std::string& domain = batch.deletes[i];
      const std::string path = base::pathJoin(*dir, routeFileName(domain));
      deleted.push_back(fileExists(path));
      for (auto r : {change.remove(path), change.removeTree(fsutil::VersionsDir(path))}) {
        if (!r) {
          return failed(502, domain, r.error().message());
        }
      }
      ledger.addPath(puts.size() + i, path);
    }

    std::string conflicted;
    auto applied = change.apply([&]() -> base::Result<void> {
      // nginx passes a second server block of the same name with a warning
      // and keeps serving the first: that route would not be served. PUT's
      // check, item by item.
      for (size_t i = 0; i < puts.size(); ++i) {
        if (auto r = checkRouteServed(nginx_, puts[i].domain, writes[i].content); !r) {
          conflicted = puts[i].domain;
          return r;
        }
      }
      return {};
    });
    if (!applied) {
      change.restore();
      const std::string error = withHashBucketHint(applied.error().message());
      base::SortedJson out = base::SortedJson::object();
      std::vector<std::string> domains;
      std::vector<std::string> certDirs;
      base::SortedJson shown = base::SortedJson::array();
      for (size_t i = 0; i < puts.size(); ++i) {
        domains.push_back(puts[i].domain);
        certDirs.push_back(puts[i].certDir);
        // Only the reload failed: the route files in force name these
        // password files, so they stay, and this reply is the one chance to
        // show them.
        if (!writes[i].generated.empty() && change.inForce()) {
          shown.push_back(base::SortedJson{{"basic_auth_password", writes[i].generated},
                                           {"basic_auth_user", puts[i].user},
                                           {"domain", puts[i].domain}});
        }
      }
      const std::string domain =
          !conflicted.empty() ? conflicted : domainNamedBy(error, *dir, domains, certDirs);
      if (!domain.empty()) {
        out["domain"] = domain;
      }
      if (!shown.empty()) {
        out["passwords"] = std::move(shown);
      }
      out["error"] = error;
      // nginx refused the files (or a route would be shadowed): the item it
      // names is refused and the others held back by it; a refusal naming
      // none of them, or a failure of another kind, falls on every item.
      if (!conflicted.empty() || change.rejected()) {
        ledger.settleDomainOrRest(domain, nginx::BatchItemOutcome::kRefused, error);
      } else {
        ledger.fail(domain, error);
      }
      return api::writeJSON(applied.error().kind() == base::ErrorKind::kConflict ? 409 : 502, out);
    }
  }

  // The change lock is released: the check requests below may take seconds.
  base::SortedJson items = base::SortedJson::array();
  for (size_t i = 0; i < puts.size(); ++i) {
    const RouteRequest& req = batch.puts[i];
    const PutOutcome& o = puts[i];
    base::SortedJson item = base::SortedJson::object();
    item["item"] = "put[" + std::to_string(i) + "]";
    item["domain"] = o.domain;
    const nginx::BatchItemOutcome outcome = !o.existed  ? nginx::BatchItemOutcome::kCreated
                                            : o.changed ? nginx::BatchItemOutcome::kUpdated
                                                        : nginx::BatchItemOutcome::kUnchanged;
    ledger.settle(i, outcome);
    item["outcome"] = nginx::batchItemOutcomeName(outcome);
    item["etag"] = routeETag(writes[i].content);
    item["websocket"] = req.WebSocket;
    if (!writes[i].generated.empty()) {
      item["basic_auth_user"] = o.user;
      item["basic_auth_password"] = writes[i].generated;
    }
    if (req.VhostPort > 0) {
      VhostProbe probe = probeVhost(req.VhostPort, o.domain);
      item["probe_status"] = probe.status;
      item["probe_ok"] = probe.status >= 200 && probe.status <= 399;
      item["probe_notfound"] = probe.status == 404;
      item["probe_body_snip"] = probe.text;
    }
    items.push_back(std::move(item));
  }
  for (size_t i = 0; i < batch.deletes.size(); ++i) {
    base::SortedJson item = base::SortedJson::object();
    item["item"] = "delete[" + std::to_string(i) + "]";
    item["domain"] = batch.deletes[i];
    const nginx::BatchItemOutcome outcome =
        deleted[i] ? nginx::BatchItemOutcome::kDeleted : nginx::BatchItemOutcome::kAbsent;
    ledger.settle(puts.size() + i, outcome);
    item["outcome"] = nginx::batchItemOutcomeName(outcome);
    items.push_back(std::move(item));
  }
  base::SortedJson out = base::SortedJson::object();
  out["items"] = std::move(items);
  out["ok"] = true;
  return api::writeJSON(200, out);
}

}  // namespace agent::routes
