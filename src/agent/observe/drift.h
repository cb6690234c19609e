#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/api/route.h"
#include "agent/config.h"
#include "agent/nginx/nginx.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"

// Drift of managed files: what the agent last wrote to each file nginx reads
// (learnt from every committed change), compared with what is on disk, and
// the two ways back to agreement (write the agent's bytes again, or take the
// file on disk as the route's new content).
namespace agent::observe {

// What the agent last wrote to one managed file.
struct WrittenFile {
  std::string kind;    // see fileKind
  std::string sha256;  // lower-case hexadecimal
  unsigned mode = 0;   // permission bits
  int64_t size = 0;
  int64_t mtimeNs = 0;  // modification time after the write, ns since the epoch

  bool operator==(const WrittenFile&) const = default;
};
using WrittenFiles = std::map<std::string, WrittenFile>;

// The record's file: one JSON object, {"files": {path: {...}}, "seeded": bool}.
std::string encodeWritten(const WrittenFiles& files, bool seeded);
// Errors: not that form (kInvalid).
base::Result<std::pair<WrittenFiles, bool>> decodeWritten(std::string_view text);

// Where the kinds of managed files live.
struct ManagedDirs {
  std::string confDir;  // "" while unknown
  std::string stateDir;
  std::string tlsDir;
  std::string certsDir;
};
// The kind of a managed file by where it lives: "route", "limits" (the zone
// file), "china" (the geo file), "front" (the HTTPS front's server file),
// "limit_state", "china_list", "password", "tls", "certificate", or "other".
std::string fileKind(const ManagedDirs& dirs, std::string_view path);

// One file whose disk state differs from what the agent last wrote.
struct DriftItem {
  std::string path{};
  std::string kind{};
  std::string state{};                 // "modified", "missing" or "unexpected"
  std::vector<std::string> reasons{};  // "content", "mode" (modified only)
};

// Where the file at path stands against what the agent wrote (stat first; the
// content is hashed only when size or modification time differ); nullopt
// when it agrees. rehashed is set when the content had to be read.
std::optional<DriftItem> compareFile(const std::string& path, const WrittenFile& w,
                                     bool* rehashed = nullptr);

// The drift component. Its lock is a leaf taken after the change lock (the
// commit listener runs under it).
class Drift {
 public:
  // The record lives in paths.StateDir ("drift.json", and the route files'
  // last written bytes under "drift/"). Registers its commit listener.
  Drift(nginx::Nginx& nginx, const HostPaths& paths, std::string certsDir);

  Drift(const Drift&) = delete;
  Drift& operator=(const Drift&) = delete;

  // Every file that differs, sorted by path; unexpected managed files in the
  // managed directory included when withUnexpected.
  std::vector<DriftItem> scan(bool withUnexpected = true) EXCLUDES(mu_);
  // For the route listing: the drift of each route file by domain
  // ({"state": ..., "reasons": [...]}); routes without drift are absent.
  std::map<std::string, base::Json> routeDrift() EXCLUDES(mu_);

  // GET /api/v1/drift, POST /api/v1/drift/{domain}/reapply and
  // POST /api/v1/drift/{domain}/adopt.
  api::RouteTable routes();
  api::Reply list(const api::Request& req);
  api::Reply reapply(const api::Request& req);
  api::Reply adopt(const api::Request& req);

  // The commit listener: records what the change wrote.
  void committed(const nginx::CommittedChange& change) EXCLUDES(mu_);

 private:
  ManagedDirs dirs() const;
  std::string copyPath(const std::string& routePath) const;
  void loadLocked() REQUIRES(mu_);
  void saveLocked() REQUIRES(mu_);
  // The first time the managed directory is known without a record: files
  // with the managed marker already there count as the agent's (they were
  // written before the record existed).
  void seedLocked(const ManagedDirs& dirs) REQUIRES(mu_);
  void recordLocked(const ManagedDirs& dirs, const std::string& path, const std::string& bytes,
                    unsigned mode) REQUIRES(mu_);
  // PUT's check for an adopted route file (content, in confDir, of domain)
  // once nginx accepted it: its route is served, and so is every other route
  // whose name it adds. Errors: kConflict with the route that nginx would
  // not serve.
  base::Result<void> checkAdoptedRoutes(const std::string& confDir, const std::string& domain,
                                        const std::string& content);

  nginx::Nginx& nginx_;
  const HostPaths paths_;
  const std::string certsDir_;
  const std::string statePath_;
  const std::string copiesDir_;

  base::Mutex mu_;
  bool loaded_ GUARDED_BY(mu_) = false;
  bool seeded_ GUARDED_BY(mu_) = false;
  WrittenFiles files_ GUARDED_BY(mu_);
};

}  // namespace agent::observe
