/*
 * Turns mutating requests and committed changes into audit-log lines. wrap() gives each non-GET
 * route a handler that points the thread-local tCollected at its entry's files and runs the inner
 * handler, so the commit listener registered by the constructor appends that request's file hashes
 * there. It then writes the request line and its item lines in one appendStamped call before
 * returning the reply. A commit made under a ChangeActor, or with no request collecting on its
 * thread, gets an agent line of its own instead. list() serves lines back through
 * AuditLog::newest.
 */
#include "agent/observe/audit.h"

#include <algorithm>
#include <charconv>

#include "agent/nginx/actor.h"
#include "base/crypto.h"
#include "base/log.h"
#include "base/text.h"

namespace agent::observe {

namespace {

// A missing limit query means 100 entries; a larger one is lowered to kMaxLimit, so limit=5000
// gives 1000.
constexpr size_t kDefaultLimit = 100;
constexpr size_t kMaxLimit = 1000;
// An error text longer than this is cut: nginx's output can run long.
constexpr size_t kMaxErrorBytes = 2048;

// The file hashes of the changes the request on this thread committed so
// far; nullptr outside an audited request. Handlers run on one thread from
// start to reply, and so do the changes they make.
thread_local base::Json* tCollected = nullptr;

// Null stands for the absent side of a created or removed file; an empty but present file still
// gets a digest, so it stays distinct from null.
base::Json hashOf(const std::optional<std::string>& bytes) {
  if (!bytes) {
    return nullptr;
  }
  return base::hexLower(base::sha256(*bytes));
}

}  // namespace

// Only the base name is matched, so "/etc/ssl/site.key" counts but "site.key.bak" does not; the
// PEM marker is searched in both sides, so a file that gains or loses a key is still treated as
// secret.
bool secretFile(std::string_view path, const std::optional<std::string>& before,
                const std::optional<std::string>& after) {
  const std::string_view name = base::pathBase(path);
  auto pemKey = [](const std::optional<std::string>& bytes) {
    return bytes && base::contains(*bytes, "PRIVATE KEY-----");
  };
  return name.ends_with(".htpasswd") || name.ends_with(".key") || name == "privkey.pem" ||
         pemKey(before) || pemKey(after);
}

base::Json auditFiles(const nginx::CommittedChange& change) {
  base::Json out = base::Json::array();
  for (const nginx::CommittedFile& f : change.files) {
    // Two absent sides compare equal too, so a file neither before nor after is left out.
    if (f.before == f.after) {
      continue;
    }
    base::Json j = base::Json::object();
    j["path"] = f.path;
    if (secretFile(f.path, f.before, f.after)) {
      j["secret"] = true;
      // Absent before gives "created", else absent after gives "removed", else "modified".
      j["change"] = !f.before ? "created" : !f.after ? "removed" : "modified";
    } else {
      j["before"] = hashOf(f.before);
      j["after"] = hashOf(f.after);
    }
    out.push_back(std::move(j));
  }
  return out;
}

std::string encodeAgentEntry(base::SysTime time, std::string_view who, std::string_view domain,
                             const base::Json& files) {
  base::Json j = base::Json::object();
  j["time"] = base::rfc3339Nano(time);
  j["who"] = who;
  j["domain"] = domain.empty() ? base::Json(nullptr) : base::Json(domain);
  j["files"] = files;
  return base::encodeJSON(j);
}

std::string encodeAuditEntry(const AuditEntry& e) {
  base::Json j = base::Json::object();
  j["time"] = base::rfc3339Nano(e.time);
  j["request_id"] = e.requestId;
  j["client"] = e.client;
  j["method"] = e.method;
  j["route"] = e.route;
  j["path"] = e.path;
  j["domain"] = e.domain.empty() ? base::Json(nullptr) : base::Json(e.domain);
  if (e.dryRun) {
    j["dry_run"] = true;
  }
  j["status"] = e.status;
  if (!e.error.empty()) {
    // Keeps at most the first kMaxErrorBytes bytes of the error text.
    j["error"] = e.error.substr(0, kMaxErrorBytes);
  }
  j["files"] = e.files;
  // Only a request with items carries "batch_items", matching the count of item lines written
  // after it.
  if (e.batchItems > 0) {
    j["batch_items"] = e.batchItems;
  }
  return base::encodeJSON(j);
}

std::string encodeAuditItem(const AuditEntry& request, size_t index, const api::AuditItem& item,
                            const base::Json& allFiles) {
  base::Json j = base::Json::object();
  j["time"] = base::rfc3339Nano(request.time);
  j["request_id"] = request.requestId;
  j["client"] = request.client;
  j["batch_index"] = index;
  j["item"] = item.item;
  j["op"] = item.op;
  j["domain"] = item.domain.empty() ? base::Json(nullptr) : base::Json(item.domain);
  j["status"] = request.status;
  j["outcome"] = item.outcome;
  if (!item.error.empty()) {
    j["error"] = item.error.substr(0, kMaxErrorBytes);
  }
  base::Json files = base::Json::array();
  // An entry without a string "path" is never listed on an item line; a path named by two items
  // appears on both lines.
  for (const base::Json& f : allFiles) {
    auto path = f.find("path");
    if (path != f.end() && path->is_string() &&
        std::ranges::find(item.paths, path->get_ref<const std::string&>()) != item.paths.end()) {
      files.push_back(f);
    }
  }
  j["files"] = std::move(files);
  return base::encodeJSON(j);
}

std::string requestDomain(const api::Request& req) {
  // The {domain} path segment wins over the body.
  if (std::string_view d = req.param("domain"); !d.empty()) {
    return std::string(d);
  }
  // An unread or failed body is not parsed, so the domain comes out "".
  if (req.body.empty() || req.bodyFailed) {
    return "";
  }
  base::Json body = base::Json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    return "";
  }
  // The key is matched without regard to ASCII case, and the first matching key holding a string
  // wins; a non-string "domain" is passed over.
  for (const auto& [key, value] : body.items()) {
    if (base::equalFoldASCII(key, "domain") && value.is_string()) {
      return value.get<std::string>();
    }
  }
  return "";
}

Audit::Audit(nginx::Nginx& nginx, const std::string& stateDir, uint64_t maxBytes)
    : log_(base::pathJoin(stateDir, "audit.log"), maxBytes) {
  nginx.addCommitListener([this](const nginx::CommittedChange& change) {
    const nginx::ChangeActor* actor = nginx::ChangeActor::current();
    // With no actor and a request collecting on this thread, the hashes join that request's entry,
    // even when there are none.
    if (actor == nullptr && tCollected != nullptr) {
      for (base::Json& f : auditFiles(change)) {
        tCollected->push_back(std::move(f));
      }
      return;
    }
    // Committed by a part of the agent on its own: no request line will
    // list it.
    base::Json files = auditFiles(change);
    // A change that altered no bytes writes no agent line.
    if (files.empty()) {
      return;
    }
    const std::string who(actor != nullptr ? actor->who() : "agent");
    const std::string domain = actor != nullptr ? actor->domain() : "";
    auto r = log_.appendStamped([&](base::SysTime t) {
      return std::vector<std::string>{encodeAgentEntry(t, who, domain, files)};
    });
    // A failed write is only logged; the commit itself stands.
    if (!r) {
      base::logLine("写入审计日志失败: " + r.error().message());
    }
  });
}

api::RouteTable Audit::wrap(api::RouteTable table) {
  for (api::Route& route : table) {
    if (route.method == "GET") {
      continue;
    }
    // The pattern is copied and the old handler moved into the new one, which becomes the route's
    // handler.
    route.handler = [this, pattern = route.pattern,
                     inner = std::move(route.handler)](const api::Request& req) {
      AuditEntry e{.requestId = req.requestId,
                   .client = req.clientAddress,
                   .method = req.method,
                   .route = pattern,
                   .path = req.path,
                   .domain = requestDomain(req)};
      // Only "1" or "true" mark a dry run; any other value leaves it false.
      if (const std::string d = req.queryValue("dry_run"); d == "1" || d == "true") {
        e.dryRun = true;
      }
      // Set before the inner handler so its commits are collected, and cleared on both the normal
      // and the throwing path, so a later commit on this thread does not write into a destroyed
      // entry.
      tCollected = &e.files;
      api::Reply reply;
      try {
        reply = inner(req);
      } catch (...) {
        tCollected = nullptr;
        throw;
      }
      tCollected = nullptr;
      e.status = reply.status;
      // The error text is taken only from a failing reply whose body is a JSON object with a
      // string "error".
      if (reply.status >= 400) {
        base::Json body = base::Json::parse(reply.body, nullptr, false);
        if (!body.is_discarded() && body.is_object() && body.contains("error") &&
            body["error"].is_string()) {
          e.error = body["error"].get<std::string>().substr(0, kMaxErrorBytes);
        }
      }
      // The request line and its item lines go to the file in one write, so
      // a reader finds a batch whole or (after a kill) cut at its end.
      e.batchItems = reply.auditItems.size();
      // The time is set inside the stamp callback, so the request line and every item line carry
      // the same stamp.
      auto r = log_.appendStamped([&](base::SysTime t) {
        e.time = t;
        std::vector<std::string> lines{encodeAuditEntry(e)};
        for (size_t i = 0; i < reply.auditItems.size(); ++i) {
          lines.push_back(encodeAuditItem(e, i, reply.auditItems[i], e.files));
        }
        return lines;
      });
      // A failed write is logged and the reply still goes out.
      if (!r) {
        base::logLine("写入审计日志失败: " + r.error().message());
      }
      return reply;
    };
  }
  return table;
}

api::RouteTable Audit::routes() {
  return {{"GET", "/api/v1/audit", 0, [this](const api::Request& r) { return list(r); }}};
}

api::Reply Audit::list(const api::Request& req) {
  std::optional<base::SysTime> since;
  if (const std::string s = req.queryValue("since"); !s.empty()) {
    since = parseRFC3339(s);
    if (!since) {
      return api::errorReply(400, "invalid since: want an RFC 3339 time");
    }
  }
  size_t limit = kDefaultLimit;
  if (const std::string l = req.queryValue("limit"); !l.empty()) {
    // from_chars must use every character: "10x", "0", or a value too large for size_t all give
    // 400.
    auto [p, ec] = std::from_chars(l.data(), l.data() + l.size(), limit);
    if (ec != std::errc() || p != l.data() + l.size() || limit == 0) {
      return api::errorReply(400, "invalid limit: want a positive whole number");
    }
    limit = std::min(limit, kMaxLimit);
  }
  base::Json entries = base::Json::array();
  for (base::Json& e : log_.newest(since, limit)) {
    entries.push_back(std::move(e));
  }
  base::Json out = base::Json::object();
  out["entries"] = std::move(entries);
  return api::writeJSON(200, out);
}

}  // namespace agent::observe
