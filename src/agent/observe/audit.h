#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/api/route.h"
#include "agent/nginx/nginx.h"
#include "agent/observe/audit_log.h"
#include "base/json.h"
#include "base/timefmt.h"

// The audit trail: one line per request that may change the host (every
// route but GET), written before the request is answered. A request with
// items (a route batch) is followed by one line per item, written with it.
// A change the agent commits on its own (an ACME order, the undo of a change
// a crash cut short) gets a line of its own naming its part of the agent.
namespace agent::observe {

// What the audit file keeps by default: five files of at most 10 MiB.
inline constexpr uint64_t kDefaultAuditMaxBytes = 10 * 1024 * 1024;

// The file hashes of one committed change as an audit entry lists them:
// [{"path", "before", "after"}] with SHA-256 in hexadecimal (null: absent);
// files whose bytes stayed the same are left out. A secret (secretFile)
// is listed without digests, which would let anyone holding the file try
// passwords against them: {"path", "secret": true, "change": "created",
// "modified" or "removed"}. Pure.
base::Json auditFiles(const nginx::CommittedChange& change);

// Whether a file holds a secret: a password file (".htpasswd"), a private
// key by its name ("privkey.pem", "*.key") or by its PEM text (before or
// after the change). Pure.
bool secretFile(std::string_view path, const std::optional<std::string>& before,
                const std::optional<std::string>& after);

// The line of a change the agent committed outside any request: "time",
// "who" (the part of the agent: "acme", "recovery", else "agent"), "domain"
// (null: none) and "files" as auditFiles lists them. Pure.
std::string encodeAgentEntry(base::SysTime time, std::string_view who, std::string_view domain,
                             const base::Json& files);

// One audit entry. Nothing of the request's body goes in but its "domain",
// and nothing of the reply but its status and, for a failure, its "error"
// text: no token, password, private key or account key can reach the file.
struct AuditEntry {
  base::SysTime time{};  // when the line is written (AuditLog::appendStamped)
  std::string requestId{};
  std::string client{};
  std::string method{};
  std::string route{};  // the pattern
  std::string path{};   // the escaped path as sent
  std::string domain{};
  bool dryRun = false;
  int status = 0;
  std::string error{};
  base::Json files = base::Json::array();
  // How many item lines follow (a batch's puts and deletes); 0: none, and
  // the line has no "batch_items".
  size_t batchItems = 0;
};
// Its line (compact JSON). Pure.
std::string encodeAuditEntry(const AuditEntry& e);

// The line of the index-th item of request: request's time, request id,
// client and status, and of the item its "batch_index", "item", "op",
// "domain" (null: none), "outcome", "error" (when given, cut as the
// request's) and "files": those of allFiles (the request's, as auditFiles
// lists them) whose path is one of the item's own. Pure.
std::string encodeAuditItem(const AuditEntry& request, size_t index, const api::AuditItem& item,
                            const base::Json& allFiles);

// The domain a request names: its {domain} segment, else a "domain" string
// in its JSON body; "" when neither. Pure.
std::string requestDomain(const api::Request& req);

class Audit {
 public:
  // The file is stateDir + "/audit.log". Registers the commit listener that
  // gathers each request's file hashes, and writes the line of a change
  // committed outside a request (or under a nginx::ChangeActor).
  Audit(nginx::Nginx& nginx, const std::string& stateDir, uint64_t maxBytes);

  Audit(const Audit&) = delete;
  Audit& operator=(const Audit&) = delete;

  // table with every route but GET wrapped: the handler runs, then its entry
  // is appended, then the reply goes out.
  api::RouteTable wrap(api::RouteTable table);
  // GET /api/v1/audit?since=RFC3339&limit=N.
  api::RouteTable routes();
  api::Reply list(const api::Request& req);

  AuditLog& log() { return log_; }

 private:
  AuditLog log_;
};

}  // namespace agent::observe
