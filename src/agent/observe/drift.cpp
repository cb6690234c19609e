#include "agent/observe/drift.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <expected>

#include "agent/front/https_front.h"
#include "agent/nginx/actor.h"
#include "agent/nginx/change.h"
#include "agent/nginx/generation.h"
#include "agent/routes/listen_sockets.h"
#include "agent/routes/pools/health_state.h"
#include "agent/routes/pools/pool_render.h"
#include "agent/routes/route_render.h"
#include "agent/routes/routes.h"
#include "base/crypto.h"
#include "base/domain.h"
#include "base/file.h"
#include "base/line_diff.h"
#include "base/log.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "fsutil/atomic_write.h"
#include "fsutil/mkdir.h"

namespace agent::observe {

namespace {

constexpr std::string_view kStateName = "drift.json";
constexpr std::string_view kCopiesName = "drift";
constexpr unsigned kStateMode = 0600;
constexpr int kKeepVersions = 10;
constexpr std::string_view kNoRecord = "the agent has no record of writing this route";
constexpr std::string_view kAdoptLink =
    "the route file is a symbolic link: adopt takes only a regular file in the managed "
    "directory; replace the link with the file itself";
constexpr std::string_view kAdoptNotRegular =
    "the route file is not a regular file: adopt takes only a regular file";
constexpr std::string_view kNoCopy =
    "the agent's copy of what it last wrote for this route is missing or damaged";

std::string hexSha256(std::string_view bytes) { return base::hexLower(base::sha256(bytes)); }

int64_t mtimeNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

bool under(std::string_view path, std::string_view dir) {
  return !dir.empty() && path.size() > dir.size() + 1 && path.starts_with(dir) &&
         path[dir.size()] == '/';
}

// The first bytes of path, at most n.
std::string head(const std::string& path, size_t n) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    return "";
  }
  std::string out(n, '\0');
  ssize_t got = ::pread(fd.get(), out.data(), n, 0);
  out.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return out;
}

// Hidden entries and the temporary files of an atomic write in progress are
// nobody's managed files.
bool candidateName(std::string_view name) {
  // The generation server's file changes with every change by design.
  return !name.starts_with('.') && name.find(".tmp-") == std::string_view::npos &&
         name != nginx::kGenerationFileName;
}

// The bytes of the hand-edited route file at path, or the reply that
// refuses it: 404 when there is none, 409 when it is a symbolic link or no
// regular file. Never read through a link: what adopt publishes is the file
// in the managed directory itself.
std::expected<std::string, api::Reply> readHandEdit(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    return std::unexpected(api::errorReply(404, kRouteNotDeployed));
  }
  if (S_ISLNK(st.st_mode)) {
    return std::unexpected(api::errorReply(409, kAdoptLink));
  }
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd && errno == ELOOP) {
    return std::unexpected(api::errorReply(409, kAdoptLink));
  }
  if (!fd) {
    return std::unexpected(api::errorReply(errno == ENOENT ? 404 : 502,
                                           base::errnoError("open", path, errno).message()));
  }
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(api::errorReply(409, kAdoptNotRegular));
  }
  auto out = base::readFd(fd.get(), path);
  if (!out) {
    return std::unexpected(api::errorReply(502, out.error().message()));
  }
  return std::move(*out);
}

// The pool files and the health checker's state change with every health
// transition, which is no user change: they are not drift.
bool untracked(std::string_view kind) { return kind == "pool" || kind == "upstream_health"; }

base::Json itemJson(const DriftItem& item) {
  base::Json j = base::Json::object();
  j["kind"] = item.kind;
  j["path"] = item.path;
  if (!item.reasons.empty()) {
    j["reasons"] = item.reasons;
  }
  j["state"] = item.state;
  return j;
}

}  // namespace

std::string encodeWritten(const WrittenFiles& files, bool seeded) {
  base::SortedJson list = base::SortedJson::object();
  for (const auto& [path, w] : files) {
    list[path] = {{"kind", w.kind},
                  {"sha256", w.sha256},
                  {"mode", w.mode},
                  {"size", w.size},
                  {"mtime_ns", w.mtimeNs}};
  }
  base::SortedJson out;
  out["files"] = std::move(list);
  out["seeded"] = seeded;
  return base::encodeJSON(out) + "\n";
}

base::Result<std::pair<WrittenFiles, bool>> decodeWritten(std::string_view text) {
  try {
    auto j = base::SortedJson::parse(text);
    std::pair<WrittenFiles, bool> out;
    out.second = j.value("seeded", false);
    for (const auto& [path, w] : j.at("files").items()) {
      out.first[path] = WrittenFile{.kind = w.at("kind").get<std::string>(),
                                    .sha256 = w.at("sha256").get<std::string>(),
                                    .mode = w.at("mode").get<unsigned>(),
                                    .size = w.at("size").get<int64_t>(),
                                    .mtimeNs = w.at("mtime_ns").get<int64_t>()};
    }
    return out;
  } catch (const std::exception& e) {
    return base::fail(base::Error::invalid(std::string("drift record: ") + e.what()));
  }
}

std::string fileKind(const ManagedDirs& dirs, std::string_view path) {
  const std::string_view name = base::pathBase(path);
  if (!dirs.confDir.empty() && base::pathDir(path) == base::pathDir(dirs.confDir + "/x")) {
    if (!routeDomainOf(name).empty()) {
      return "route";
    }
    if (name == kLimitsZoneName) {
      return "limits";
    }
    if (name == "zentropagent-china.conf") {
      return "china";
    }
    if (name == kHTTPSFrontFile) {
      return "front";
    }
    if (name.starts_with("zentropagent-pool-") && name.ends_with(".conf")) {
      return "pool";
    }
  }
  if (path == pools::healthStatePath(dirs.stateDir)) {
    return "upstream_health";
  }
  if (path == limitsStatePath(dirs.stateDir)) {
    return "limit_state";
  }
  if (path == chinaListPath(dirs.stateDir)) {
    return "china_list";
  }
  if (under(path, base::pathJoin(dirs.stateDir, "basicauth"))) {
    return "password";
  }
  if (under(path, dirs.tlsDir)) {
    return "tls";
  }
  if (under(path, dirs.certsDir)) {
    return "certificate";
  }
  return "other";
}

std::optional<DriftItem> compareFile(const std::string& path, const WrittenFile& w,
                                     bool* rehashed) {
  DriftItem item{.path = path, .kind = w.kind};
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    item.state = "missing";
    return item;
  }
  if (static_cast<int64_t>(st.st_size) != w.size || mtimeNs(st) != w.mtimeNs) {
    if (rehashed != nullptr) {
      *rehashed = true;
    }
    auto bytes = base::readFile(path);
    if (!bytes || hexSha256(*bytes) != w.sha256) {
      item.reasons.push_back("content");
    }
  }
  if ((st.st_mode & 07777) != w.mode) {
    item.reasons.push_back("mode");
  }
  if (item.reasons.empty()) {
    return std::nullopt;
  }
  item.state = "modified";
  return item;
}

Drift::Drift(nginx::Nginx& nginx, const HostPaths& paths, std::string certsDir)
    : nginx_(nginx),
      paths_(paths),
      certsDir_(std::move(certsDir)),
      statePath_(base::pathJoin(paths.StateDir, kStateName)),
      copiesDir_(base::pathJoin(paths.StateDir, kCopiesName)) {
  nginx_.addCommitListener([this](const nginx::CommittedChange& c) { committed(c); });
}

ManagedDirs Drift::dirs() const {
  return ManagedDirs{.confDir = nginx_.confDir().current(),
                     .stateDir = paths_.StateDir,
                     .tlsDir = paths_.TlsDir,
                     .certsDir = certsDir_};
}

std::string Drift::copyPath(const std::string& routePath) const {
  return base::pathJoin(copiesDir_, base::pathBase(routePath));
}

void Drift::loadLocked() {
  if (loaded_) {
    return;
  }
  loaded_ = true;
  auto text = base::readFileIfExists(statePath_);
  if (!text) {
    base::logLine("读取漂移记录失败: " + text.error().message());
    return;
  }
  if (!*text) {
    return;
  }
  auto decoded = decodeWritten(**text);
  if (!decoded) {
    base::logLine("漂移记录已损坏，重新开始记录: " + decoded.error().message());
    return;
  }
  files_ = std::move(decoded->first);
  seeded_ = decoded->second;
}

void Drift::saveLocked() {
  if (auto r = fsutil::atomicWrite(statePath_, encodeWritten(files_, seeded_), kStateMode); !r) {
    base::logLine("写入漂移记录失败: " + r.error().message());
  }
}

void Drift::recordLocked(const ManagedDirs& dirs, const std::string& path, const std::string& bytes,
                         unsigned mode) {
  if (untracked(fileKind(dirs, path))) {
    return;
  }
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    return;
  }
  WrittenFile w{.kind = fileKind(dirs, path),
                .sha256 = hexSha256(bytes),
                .mode = mode,
                .size = static_cast<int64_t>(bytes.size()),
                .mtimeNs = mtimeNs(st)};
  if (w.kind == "route") {
    // A route's bytes are kept, so that they can be written back (reapply)
    // and shown against a hand edit.
    if (auto r = fsutil::atomicWrite(copyPath(path), bytes, kStateMode); !r) {
      base::logLine("保存路由文件副本失败: " + r.error().message());
    }
  }
  files_[path] = std::move(w);
}

void Drift::seedLocked(const ManagedDirs& dirs) {
  if (seeded_ || dirs.confDir.empty()) {
    return;
  }
  auto entries = base::listDir(dirs.confDir);
  if (!entries) {
    return;
  }
  for (const base::DirEntry& e : *entries) {
    const std::string path = base::pathJoin(dirs.confDir, e.name);
    if (e.isDir || !candidateName(e.name) || files_.contains(path) ||
        head(path, std::string_view(kManagedPrefix).size()) != kManagedPrefix) {
      continue;
    }
    struct stat st;
    auto bytes = base::readFile(path);
    if (bytes && ::lstat(path.c_str(), &st) == 0) {
      recordLocked(dirs, path, *bytes, st.st_mode & 07777);
    }
  }
  seeded_ = true;
}

void Drift::committed(const nginx::CommittedChange& change) {
  // The undo of a change a crash cut short puts back what was there, which
  // the record already describes (or a hand edit the record rightly shows
  // as drift).
  if (const nginx::ChangeActor* a = nginx::ChangeActor::current();
      a != nullptr && a->who() == nginx::kRecoveryActor) {
    return;
  }
  const ManagedDirs d = dirs();
  base::MutexLock lock(mu_);
  loadLocked();
  seedLocked(d);
  for (const nginx::CommittedFile& f : change.files) {
    if (f.after) {
      recordLocked(d, f.path, *f.after, f.afterMode);
    } else if (files_.erase(f.path) > 0 && fileKind(d, f.path) == "route") {
      (void)::unlink(copyPath(f.path).c_str());
    }
  }
  saveLocked();
}

std::vector<DriftItem> Drift::scan(bool withUnexpected) {
  const ManagedDirs d = dirs();
  WrittenFiles files;
  {
    base::MutexLock lock(mu_);
    loadLocked();
    if (!seeded_ && !d.confDir.empty()) {
      seedLocked(d);
      saveLocked();
    }
    files = files_;
  }
  std::vector<DriftItem> out;
  std::vector<std::pair<std::string, int64_t>> verified;
  for (const auto& [path, w] : files) {
    bool rehashed = false;
    auto item = compareFile(path, w, &rehashed);
    if (!item) {
      if (rehashed) {
        // Same bytes with a new time (touched, or copied back): no need to
        // read them again next time.
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0) {
          verified.emplace_back(path, mtimeNs(st));
        }
      }
      continue;
    }
    // A change in flight may have touched the file: what is in force is what
    // it held before.
    if (auto inForce = nginx_.readInForce(path);
        inForce && *inForce && hexSha256(**inForce) == w.sha256 && item->state == "modified" &&
        item->reasons == std::vector<std::string>{"content"}) {
      continue;
    }
    out.push_back(std::move(*item));
  }
  if (!verified.empty()) {
    base::MutexLock lock(mu_);
    for (const auto& [path, mtime] : verified) {
      if (auto it = files_.find(path);
          it != files_.end() && it->second.sha256 == files[path].sha256) {
        it->second.mtimeNs = mtime;
      }
    }
  }
  if (withUnexpected && !d.confDir.empty()) {
    if (auto entries = base::listDir(d.confDir)) {
      const std::string_view marker = kManagedPrefix;
      for (const base::DirEntry& e : *entries) {
        const std::string path = base::pathJoin(d.confDir, e.name);
        if (e.isDir || !candidateName(e.name) || files.contains(path) ||
            untracked(fileKind(d, path)) || head(path, marker.size()) != marker ||
            nginx_.addedByChangeInFlight(path)) {
          continue;
        }
        out.push_back(DriftItem{.path = path, .kind = fileKind(d, path), .state = "unexpected"});
      }
    }
  }
  std::sort(out.begin(), out.end(),
            [](const DriftItem& a, const DriftItem& b) { return a.path < b.path; });
  return out;
}

std::map<std::string, base::Json> Drift::routeDrift() {
  std::map<std::string, base::Json> out;
  for (const DriftItem& item : scan()) {
    if (item.kind != "route") {
      continue;
    }
    base::Json j = base::Json::object();
    if (!item.reasons.empty()) {
      j["reasons"] = item.reasons;
    }
    j["state"] = item.state;
    out[routeDomainOf(base::pathBase(item.path))] = std::move(j);
  }
  return out;
}

api::RouteTable Drift::routes() {
  return {
      {"GET", "/api/v1/drift", 0, [this](const api::Request& r) { return list(r); }},
      {"POST", "/api/v1/drift/{domain}/reapply", 0,
       [this](const api::Request& r) { return reapply(r); }},
      {"POST", "/api/v1/drift/{domain}/adopt", 0,
       [this](const api::Request& r) { return adopt(r); }},
  };
}

api::Reply Drift::list(const api::Request&) {
  base::Json items = base::Json::array();
  for (const DriftItem& item : scan()) {
    base::Json j = itemJson(item);
    if (item.kind == "route" && item.state == "modified") {
      auto wrote = base::readFileIfExists(copyPath(item.path));
      auto now = base::readFileIfExists(item.path);
      if (wrote && *wrote && now && *now) {
        std::string diff =
            base::unifiedDiff(**wrote, **now, item.path + " (written)", item.path + " (on disk)");
        if (!diff.empty()) {
          j["diff"] = std::move(diff);
        }
      }
      // Keys in ascending byte order.
      base::Json sorted = base::Json::object();
      for (const char* key : {"diff", "kind", "path", "reasons", "state"}) {
        if (j.contains(key)) {
          sorted[key] = j[key];
        }
      }
      j = std::move(sorted);
    }
    items.push_back(std::move(j));
  }
  base::Json out = base::Json::object();
  out["files"] = std::move(items);
  return api::writeJSON(200, out);
}

api::Reply Drift::reapply(const api::Request& req) {
  const std::string domain = pathDomain(req.param("domain"));
  if (domain.empty()) {
    return api::errorReply(400, "invalid domain");
  }
  nginx::Change change(nginx_);
  const ManagedDirs d = dirs();
  if (d.confDir.empty()) {
    return api::errorReply(404, kRouteNotDeployed);
  }
  const std::string path = base::pathJoin(d.confDir, routeFileName(domain));
  std::optional<WrittenFile> written;
  {
    base::MutexLock lock(mu_);
    loadLocked();
    if (auto it = files_.find(path); it != files_.end()) {
      written = it->second;
    }
  }
  if (!written) {
    return api::errorReply(404, kNoRecord);
  }
  auto bytes = base::readFile(copyPath(path));
  if (!bytes || hexSha256(*bytes) != written->sha256) {
    return api::errorReply(500, kNoCopy);
  }
  change.countAs(nginx::ChangeKind::kDriftReapply);
  // The hand edit is kept as the route's newest version, so reapplying
  // loses nothing.
  auto current = base::readFileIfExists(path);
  if (!current) {
    return api::errorReply(502, current.error());
  }
  if (*current && **current != *bytes) {
    if (auto v = nginx::saveVersion(change, path, **current, kKeepVersions); !v) {
      return api::errorReply(502, v.error());
    }
  }
  if (auto r = change.write(path, *bytes, written->mode); !r) {
    return api::errorReply(502, r.error());
  }
  if (poolFileWriter_) {
    if (auto r = poolFileWriter_(change, d.confDir, domain, *bytes); !r) {
      return api::errorReply(502, r.error().message());
    }
  }
  if (auto applied = change.apply(); !applied) {
    return api::errorReply(502, applied.error());
  }
  base::SortedJson out;
  out["ok"] = true;
  out["domain"] = domain;
  return api::writeJSON(200, out);
}

base::Result<void> Drift::checkAdoptedRoutes(const std::string& confDir, const std::string& domain,
                                             const std::string& content) {
  if (auto r = checkRouteServed(nginx_, domain, content); !r) {
    return r;
  }
  // A hand edit may name other routes too: each of them must still be
  // served from its own file, as a PUT of it would require.
  std::vector<std::string> others;
  for (const ServerBlock& b : serverBlocks(content)) {
    for (const std::string& name : b.names) {
      if (name != domain && std::find(others.begin(), others.end(), name) == others.end()) {
        others.push_back(name);
      }
    }
  }
  for (const std::string& name : others) {
    if (!base::validDomain(name)) {
      continue;
    }
    auto theirs = base::readFileIfExists(base::pathJoin(confDir, routeFileName(name)));
    if (theirs && *theirs) {
      if (auto r = checkRouteServed(nginx_, name, **theirs); !r) {
        return r;
      }
    }
  }
  return {};
}

api::Reply Drift::adopt(const api::Request& req) {
  const std::string domain = pathDomain(req.param("domain"));
  if (domain.empty()) {
    return api::errorReply(400, "invalid domain");
  }
  nginx::Change change(nginx_);
  const ManagedDirs d = dirs();
  if (d.confDir.empty()) {
    return api::errorReply(404, kRouteNotDeployed);
  }
  const std::string path = base::pathJoin(d.confDir, routeFileName(domain));
  auto current = readHandEdit(path);
  if (!current) {
    return std::move(current.error());
  }
  change.countAs(nginx::ChangeKind::kDriftAdopt);
  // What the agent last wrote becomes the newest version: the route's
  // history goes on from the file on disk.
  if (auto wrote = base::readFileIfExists(copyPath(path)); wrote && *wrote && **wrote != *current) {
    if (auto v = nginx::saveVersion(change, path, **wrote, kKeepVersions); !v) {
      return api::errorReply(502, v.error());
    }
  }
  // Written through the change with the mode of every route file, so that
  // nginx tests it, the master loads it, and the commit records it as the
  // agent's; a refusal leaves the file exactly as found. The edit passes
  // the checks a PUT passes: a route another server block shadows is
  // refused as PUT refuses it.
  if (auto r = change.write(path, *current, kRouteFileMode); !r) {
    return api::errorReply(502, r.error());
  }
  // The pools the edit describes, as a PUT of them would write them; a
  // damaged pools line is refused (a directive could hide in it).
  if (poolFileWriter_) {
    if (auto r = poolFileWriter_(change, d.confDir, domain, *current); !r) {
      return api::errorReply(409, r.error().message());
    }
  }
  if (auto applied = change.apply([&] { return checkAdoptedRoutes(d.confDir, domain, *current); });
      !applied) {
    return api::errorReply(
        api::errorStatus(applied.error(),
                         applied.error().kind() == base::ErrorKind::kConflict ? 409 : 502),
        withHashBucketHint(applied.error().message()));
  }
  base::SortedJson out;
  out["ok"] = true;
  out["domain"] = domain;
  return api::writeJSON(200, out);
}

}  // namespace agent::observe
