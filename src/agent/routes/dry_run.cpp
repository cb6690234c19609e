// PUT /api/v1/routes?dry_run=1: what a route change would write and whether
// nginx would accept it, without the change.
//
// nginx's test reads the real managed directory, and a candidate placed
// there, even for a moment, could be taken up by a reload from anyone. So
// nginx tests a private copy of the whole configuration holding the
// candidate files (nginx::Candidate), which no live file includes. The
// change lock is held only while the files in force are read into memory:
// the copy is written and tested after it is released, so a dry run at
// 10,000 routes keeps no change waiting for nginx's test.
#include <sys/stat.h>

#include <memory>
#include <optional>

#include "agent/nginx/candidate.h"
#include "agent/nginx/change.h"
#include "agent/nginx/nginx.h"
#include "agent/routes/batch.h"
#include "agent/routes/etag.h"
#include "agent/routes/limits.h"
#include "agent/routes/routes.h"
#include "base/domain.h"
#include "base/file.h"
#include "base/line_diff.h"
#include "base/runner.h"
#include "base/text.h"

namespace agent::routes {

namespace {

constexpr std::string_view kDirUnknown = "nginx 配置目录尚未确定，暂不能预演";
constexpr std::string_view kTestNotRun = "预演的 nginx 配置测试未能运行: ";
constexpr std::string_view kMainUnknown = "未能确定 nginx 主配置文件，暂不能预演";
constexpr std::string_view kPasswordGenerated =
    "basic_auth: a password would be generated and shown by the real change; the dry run writes "
    "no password file";
constexpr std::string_view kPasswordRewritten =
    "basic_auth: the real change rewrites the password file with the given password; the dry run "
    "does not";

api::Reply failed(const base::Error& e) { return api::errorReply(502, e.message()); }

// nginx's main configuration file: the first one `nginx -T` read, as only
// nginx knows it (its -c, or the path built into it). When the current
// configuration does not pass there is no view, and the closing line of a
// plain test names the file. "" when neither tells. Asked before the change
// lock is taken: the path does not depend on what the files hold, and a
// refreshed view or a test costs as much as nginx's parse.
std::string mainConfFile(nginx::Nginx& nginx, const std::string& exe) {
  if (const std::shared_ptr<const nginx::DumpInfo> view = nginx.view();
      view && !view->files.empty()) {
    return std::string(view->files.front());
  }
  if (exe.empty()) {
    return "";
  }
  return nginx::testedMainFile(nginx.runner().run({exe, "-t"}).output);
}

}  // namespace

api::Reply Routes::dryRun(const RouteRequest& req, std::string_view ifMatch) {
  const std::string domain = base::normalizeDomain(req.Domain);
  const std::string fileName = routeFileName(domain);
  const std::string user(base::trimSpace(req.BasicAuthUser));
  std::optional<std::string> current;
  std::string liveDir;
  std::string content;
  std::optional<nginx::Candidate> candidate;
  std::vector<std::string> notes;
  const std::string exe = nginx_.path();
  const std::string mainConf = mainConfFile(nginx_, exe);
  {
    // Held for reading only: nothing is tracked, so nothing is restored.
    nginx::Change readLock(nginx_);
    readLock.countAs(nginx::ChangeKind::kRoutePut);
    readLock.settle(nginx::ChangeOutcome::kDryRun);
    // Detecting the directory would write a probe file and reload nginx.
    const std::string dir = nginx_.confDir().current();
    liveDir = dir;
    if (base::trimSpace(dir).empty()) {
      return api::errorReply(502, kDirUnknown);
    }
    // The answer the real change would give.
    if (!ifMatchAllowsFile(ifMatch, base::pathJoin(dir, fileName))) {
      readLock.settle(nginx::ChangeOutcome::kPreconditionFailed);
      return preconditionFailed();
    }
    if (req.ChinaOnly) {
      struct stat st;
      if (::stat(chinaListPath(stateDir_).c_str(), &st) != 0) {
        return api::errorReply(502, kChinaListMissing);
      }
    }
    const BasicAuthStore passwords{stateDir_, ""};
    auto rendered = nginxRoute(req, routeCertDir(req, certsDir_), passwords);
    if (!rendered) {
      return failed(rendered.error());
    }
    content = std::move(*rendered);
    if (!user.empty()) {
      if (!base::trimSpace(req.BasicAuthPassword).empty()) {
        notes.emplace_back(kPasswordRewritten);
      } else if (auto pw = base::readFileIfExists(basicAuthFilePath(stateDir_, domain));
                 !pw || !*pw || base::trimSpace(**pw).empty()) {
        notes.emplace_back(kPasswordGenerated);
      }
    }
    auto state = readLimitState(stateDir_);
    if (!state) {
      return failed(state.error().wrap(kLimitReadFailed));
    }
    const LimitState next = withRouteLimits(std::move(*state), req);
    auto existing = base::readFileIfExists(base::pathJoin(dir, fileName));
    if (!existing) {
      return failed(existing.error());
    }
    current = std::move(*existing);

    // The files themselves are read from disk below, under this lock: the
    // view's copy of them may predate the last change, and new files may now
    // match its include patterns.
    const std::shared_ptr<const nginx::DumpInfo> view = nginx_.view();
    if (mainConf.empty()) {
      return api::errorReply(502, kMainUnknown);
    }
    candidate.emplace(mainConf, dir);
    candidate->set(fileName, content);
    candidate->set(std::string(kLimitsZoneName),
                   next.empty() ? std::nullopt : std::optional(renderLimitZones(next)));
    // The real change removes managed copies of the route that nginx loads
    // from elsewhere; the test sees them empty.
    if (view) {
      const std::string path = base::pathJoin(dir, fileName);
      for (const std::string& p : strayRouteCopies(view->text, path, fileName)) {
        auto stray = base::readFile(p);
        if (stray && base::startsWith(*stray, kManagedPrefix)) {
          candidate->hide(p);
        }
      }
    }
    // No change runs while this lock is held, so the files on disk are those
    // in force (what Nginx::readInForce would give): read now, they are what
    // the test sees, whatever changes after the lock is released.
    if (auto read = candidate->read(); !read) {
      return failed(read.error());
    }
  }
  if (auto written = candidate->write(); !written) {
    return failed(written.error());
  }

  // The process-wide runner, as App hands it to Nginx: Nginx keeps its own
  // to itself, and this test, of files no live configuration includes,
  // needs neither its change lock nor its view.
  base::RunResult tested = candidate->test(nginx_.runner(), exe);
  if (!tested.started) {
    return api::errorReply(502, std::string(kTestNotRun) + tested.startError);
  }
  base::SortedJson out = base::SortedJson::object();
  out["dry_run"] = true;
  out["domain"] = domain;
  out["content"] = content;
  out["diff"] = base::unifiedDiff(current.value_or(""), content,
                                  current ? "a/" + fileName : "/dev/null", "b/" + fileName);
  out["test_ok"] = tested.ok();
  if (!tested.ok()) {
    out["test_error"] =
        exe + ": " + tested.cause() + ": " + std::string(base::trimSpace(tested.output));
  } else if (serverNameConflictWarned(tested.output, domain)) {
    // The real change refuses a route another block shadows (409).
    if (auto view = nginx_.view()) {
      const std::vector<std::string> others =
          shadowingFiles(*view, domain, base::pathJoin(liveDir, fileName), content);
      if (!others.empty()) {
        out["test_ok"] = false;
        out["test_error"] = conflictMessage(domain, others);
      }
    }
  }
  if (!notes.empty()) {
    out["notes"] = notes;
  }
  return api::writeJSON(200, out);
}

api::Reply Routes::batchDryRun(const RouteBatch& batch, BatchLedger& ledger) {
  auto failedItem = [&](const std::string& domain, const base::Error& e) {
    ledger.fail(domain, e.message());
    return failed(e);
  };
  struct Item {
    std::string domain;
    std::string fileName;
    std::optional<std::string> current;
    std::optional<std::string> content;  // nullopt: deleted
    std::string certDir;
  };
  std::vector<Item> items;
  std::vector<std::string> notes;
  std::string liveDir;
  std::optional<nginx::Candidate> candidate;
  const std::string exe = nginx_.path();
  const std::string mainConf = mainConfFile(nginx_, exe);
  {
    // Held for reading only, as for one route's dry run.
    nginx::Change readLock(nginx_);
    readLock.countAs(nginx::ChangeKind::kRouteBatch);
    readLock.settle(nginx::ChangeOutcome::kDryRun);
    liveDir = nginx_.confDir().current();
    if (base::trimSpace(liveDir).empty()) {
      ledger.fail("", std::string(kDirUnknown));
      return api::errorReply(502, kDirUnknown);
    }
    for (const auto& [domain, tag] : batch.ifMatch) {
      if (!ifMatchAllowsFile(tag, base::pathJoin(liveDir, routeFileName(domain)))) {
        readLock.settle(nginx::ChangeOutcome::kPreconditionFailed);
        ledger.settleDomain(domain, nginx::BatchItemOutcome::kPreconditionFailed,
                            std::string(kPreconditionFailed));
        return preconditionFailed(domain);
      }
    }
    auto state = readLimitState(stateDir_);
    if (!state) {
      return failedItem("", state.error().wrap(kLimitReadFailed));
    }
    LimitState next = std::move(*state);
    const BasicAuthStore passwords{stateDir_, ""};
    for (const RouteRequest& req : batch.puts) {
      Item& it = items.emplace_back();
      it.domain = base::normalizeDomain(req.Domain);
      it.fileName = routeFileName(it.domain);
      it.certDir = req.tlsEnabled() ? routeCertDir(req, certsDir_) : "";
      if (req.ChinaOnly) {
        struct stat st;
        if (::stat(chinaListPath(stateDir_).c_str(), &st) != 0) {
          ledger.fail(it.domain, std::string(kChinaListMissing));
          return api::writeJSON(
              502, base::SortedJson{{"domain", it.domain}, {"error", kChinaListMissing}});
        }
      }
      auto rendered = nginxRoute(req, routeCertDir(req, certsDir_), passwords);
      if (!rendered) {
        return failedItem(it.domain, rendered.error());
      }
      it.content = std::move(*rendered);
      if (const std::string user(base::trimSpace(req.BasicAuthUser)); !user.empty()) {
        if (!base::trimSpace(req.BasicAuthPassword).empty()) {
          notes.push_back(it.domain + ": " + std::string(kPasswordRewritten));
        } else if (auto pw = base::readFileIfExists(basicAuthFilePath(stateDir_, it.domain));
                   !pw || !*pw || base::trimSpace(**pw).empty()) {
          notes.push_back(it.domain + ": " + std::string(kPasswordGenerated));
        }
      }
      next = withRouteLimits(std::move(next), req);
    }
    for (const std::string& domain : batch.deletes) {
      Item& it = items.emplace_back();
      it.domain = domain;
      it.fileName = routeFileName(domain);
      next.erase(domain);
    }
    for (Item& it : items) {
      auto existing = base::readFileIfExists(base::pathJoin(liveDir, it.fileName));
      if (!existing) {
        return failedItem(it.domain, existing.error());
      }
      it.current = std::move(*existing);
    }

    const std::shared_ptr<const nginx::DumpInfo> view = nginx_.view();
    if (mainConf.empty()) {
      ledger.fail("", std::string(kMainUnknown));
      return api::errorReply(502, kMainUnknown);
    }
    candidate.emplace(mainConf, liveDir);
    std::vector<std::string> putPaths;
    for (const Item& it : items) {
      candidate->set(it.fileName, it.content);
      if (it.content) {
        putPaths.push_back(base::pathJoin(liveDir, it.fileName));
      }
    }
    if (view) {
      for (const std::vector<std::string>& strays : strayRouteCopiesOf(view->text, putPaths)) {
        for (const std::string& p : strays) {
          auto stray = base::readFile(p);
          if (stray && base::startsWith(*stray, kManagedPrefix)) {
            candidate->hide(p);
          }
        }
      }
    }
    candidate->set(std::string(kLimitsZoneName),
                   next.empty() ? std::nullopt : std::optional(renderLimitZones(next)));
    if (auto read = candidate->read(); !read) {
      return failedItem("", read.error());
    }
  }
  if (auto written = candidate->write(); !written) {
    return failedItem("", written.error());
  }

  base::RunResult tested = candidate->test(nginx_.runner(), exe);
  if (!tested.started) {
    ledger.fail("", std::string(kTestNotRun) + tested.startError);
    return api::errorReply(502, std::string(kTestNotRun) + tested.startError);
  }
  base::SortedJson out = base::SortedJson::object();
  base::SortedJson listed = base::SortedJson::array();
  std::vector<std::string> domains;
  std::vector<std::string> certDirs;
  for (size_t i = 0; i < items.size(); ++i) {
    const Item& it = items[i];
    const bool put = i < batch.puts.size();
    base::SortedJson item = base::SortedJson::object();
    item["item"] = put ? "put[" + std::to_string(i) + "]"
                       : "delete[" + std::to_string(i - batch.puts.size()) + "]";
    item["domain"] = it.domain;
    if (it.content) {
      item["content"] = *it.content;
    }
    item["diff"] = base::unifiedDiff(it.current.value_or(""), it.content.value_or(""),
                                     it.current ? "a/" + it.fileName : "/dev/null",
                                     it.content ? "b/" + it.fileName : "/dev/null");
    listed.push_back(std::move(item));
    if (put) {
      domains.push_back(it.domain);
      certDirs.push_back(it.certDir);
    }
  }
  out["dry_run"] = true;
  out["items"] = std::move(listed);
  out["test_ok"] = tested.ok();
  if (!tested.ok()) {
    const std::string error =
        exe + ": " + tested.cause() + ": " + std::string(base::trimSpace(tested.output));
    out["test_error"] = error;
    if (std::string d = domainNamedBy(error, liveDir, domains, certDirs); !d.empty()) {
      out["domain"] = d;
    }
  } else if (auto view = nginx_.view()) {
    // The real change refuses a route another block shadows (409).
    for (size_t i = 0; i < domains.size(); ++i) {
      const std::string& d = domains[i];
      if (!serverNameConflictWarned(tested.output, d)) {
        continue;
      }
      const std::vector<std::string> others = shadowingFiles(
          *view, d, base::pathJoin(liveDir, routeFileName(d)), items[i].content.value_or(""));
      if (!others.empty()) {
        out["test_ok"] = false;
        out["test_error"] = conflictMessage(d, others);
        out["domain"] = d;
        break;
      }
    }
  }
  if (!notes.empty()) {
    out["notes"] = notes;
  }
  // Every item was tested. A failed test's reason goes to the item it
  // names, else to every item.
  if (out.contains("test_error")) {
    ledger.settleDomainOrRest(out.contains("domain") ? out["domain"].get<std::string>() : "",
                              nginx::BatchItemOutcome::kDryRun,
                              out["test_error"].get<std::string>());
  }
  ledger.settleRest(nginx::BatchItemOutcome::kDryRun);
  return api::writeJSON(200, out);
}

}  // namespace agent::routes
