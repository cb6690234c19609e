#include "agent/nginx/change.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "agent/nginx/nginx.h"
#include "base/file.h"
#include "base/log.h"
#include "fsutil/atomic_write.h"
#include "fsutil/mkdir.h"
#include "fsutil/versions.h"

namespace agent::nginx {

namespace {

constexpr std::string_view kRejectedPrefix = "nginx config rejected: ";
constexpr std::string_view kReloadRefused = "reload refused: ";
constexpr std::string_view kStopping = "agent is stopping: the change was rolled back";

// A file inside a hidden version directory (".NAME.versions/").
bool inVersionStore(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    return false;
  }
  std::string_view dir = path.substr(0, slash);
  std::string_view dirName = dir.substr(dir.rfind('/') + 1);
  return dirName.starts_with('.') && dirName.ends_with(".versions");
}

}  // namespace

// Under the change lock, after the commit: what each kept file holds now.
void Nginx::tellCommitted(const Snapshot& kept) const {
  if (commitListeners_.empty() || kept.empty()) {
    return;
  }
  CommittedChange change;
  for (const FileState& s : kept.states()) {
    if (s.kind == FileState::Kind::kDir || inVersionStore(s.path)) {
      continue;
    }
    auto now = captureState(s.path);
    if (now && now->kind == FileState::Kind::kDir) {
      continue;
    }
    CommittedFile f{.path = s.path};
    if (s.kind == FileState::Kind::kFile) {
      f.before = s.content;
    }
    if (now && now->kind == FileState::Kind::kFile) {
      f.after = std::move(now->content);
      f.afterMode = now->mode;
    }
    change.files.push_back(std::move(f));
  }
  for (const auto& listener : commitListeners_) {
    listener(change);
  }
}

Change::Change(Nginx& nginx)
    : nginx_(nginx), lock_(nginx.changeMu_), journal_(nginx.journalPath()) {
  // A journal nobody could put back yet (its restore failed at start-up)
  // goes back before this change can overwrite it.
  (void)nginx_.recoverLocked();
  base::MutexLock step(nginx_.stepMu_);
  nginx_.active_ = this;
}

Change::~Change() {
  bool done;
  {
    base::MutexLock step(nginx_.stepMu_);
    done = done_;
  }
  if (!done) {
    restore();
  }
  if (kind_) {
    nginx_.changeStats().count(*kind_, committed_    ? ChangeOutcome::kApplied
                                       : testFailed_ ? ChangeOutcome::kTestFailed
                                       : refused_    ? ChangeOutcome::kReloadRefused
                                                     : settled_.value_or(ChangeOutcome::kFailed));
  }
  base::MutexLock step(nginx_.stepMu_);
  nginx_.active_ = nullptr;
}

base::Result<void> Change::stopping() const {
  if (nginx_.stopping_ || done_) {
    return base::fail(base::Error::external(std::string(kStopping)));
  }
  return {};
}

base::Result<bool> Change::recordStates(std::vector<FileState> states) {
  std::string records;
  std::vector<FileState> fresh;
  for (FileState& s : states) {
    if (!snapshot_.holds(s.path)) {
      records += encodeState(s);
      fresh.push_back(std::move(s));
    }
  }
  if (fresh.empty()) {
    return false;
  }
  if (auto r = journal_.append(records); !r) {
    return base::fail(r.error());
  }
  for (FileState& s : fresh) {
    snapshot_.add(std::move(s));
  }
  return true;
}

base::Result<void> Change::recordThenTouch(std::vector<FileState> states,
                                           const std::function<base::Result<void>()>& touch) {
  // Two steps under the step lock, so that a stop can come between the
  // journal and the write, never inside either.
  base::Result<bool> journaled;
  {
    base::MutexLock step(nginx_.stepMu_);
    if (auto r = stopping(); !r) {
      return r;
    }
    journaled = recordStates(std::move(states));
  }
  if (!journaled) {
    return base::fail(journaled.error());
  }
  if (*journaled) {
    nginx_.observe("journal");
  }
  if (!touch) {
    return {};
  }
  base::Result<void> touched;
  {
    base::MutexLock step(nginx_.stepMu_);
    if (auto r = stopping(); !r) {
      return r;
    }
    touched = touch();
  }
  nginx_.observe("write");
  return touched;
}

base::Result<void> Change::record(const std::vector<std::string>& paths) {
  std::vector<FileState> states;
  for (const std::string& p : paths) {
    auto s = captureState(p);
    if (!s) {
      return base::fail(s.error());
    }
    states.push_back(std::move(*s));
  }
  return recordThenTouch(std::move(states), nullptr);
}

base::Result<void> Change::write(const std::string& path, std::string_view bytes, unsigned mode,
                                 std::string_view group) {
  fsutil::FileOwner owner;
  if (auto gid = base::lookupGroup(std::string(group))) {
    owner.gid = *gid;
  }
  // Only this change writes while it lives, so the state read here is the
  // one the write replaces.
  auto s = captureState(path);
  if (!s) {
    return base::fail(s.error());
  }
  return recordThenTouch({std::move(*s)},
                         [&] { return fsutil::atomicWrite(path, bytes, mode, owner); });
}

base::Result<void> Change::remove(const std::string& path) {
  auto s = captureState(path);
  if (!s) {
    return base::fail(s.error());
  }
  if (s->kind == FileState::Kind::kAbsent) {
    return {};
  }
  return recordThenTouch({std::move(*s)}, [&]() -> base::Result<void> {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return base::fail(base::errnoError("remove", path, errno));
    }
    return {};
  });
}

base::Result<void> Change::removeTree(const std::string& dir) {
  auto states = captureTree(dir);
  if (!states) {
    return base::fail(states.error());
  }
  if (states->front().kind == FileState::Kind::kAbsent) {
    return {};
  }
  std::vector<std::string> paths;
  for (const FileState& s : *states) {
    paths.push_back(s.path);
  }
  return recordThenTouch(std::move(*states), [&]() -> base::Result<void> {
    // Children before their parents.
    for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
      struct stat st;
      if (::lstat(it->c_str(), &st) != 0) {
        continue;
      }
      const int rc = S_ISDIR(st.st_mode) ? ::rmdir(it->c_str()) : ::unlink(it->c_str());
      if (rc != 0 && errno != ENOENT) {
        return base::fail(base::errnoError("remove", *it, errno));
      }
    }
    return {};
  });
}

std::optional<FileState> Change::before(const std::string& path) const {
  base::MutexLock step(nginx_.stepMu_);
  if (const FileState* s = snapshot_.find(path)) {
    return *s;
  }
  return std::nullopt;
}

base::Result<void> Change::test() {
  nginx_.changeMu_.assertHeld();
  nginx_.observe("test");
  const auto start = std::chrono::steady_clock::now();
  auto tested = nginx_.test();
  nginx_.changeStats().tested(std::chrono::steady_clock::now() - start);
  testFailed_ = !tested;
  return tested;
}

base::Result<void> Change::reload() {
  nginx_.changeMu_.assertHeld();
  {
    base::MutexLock step(nginx_.stepMu_);
    if (auto r = stopping(); !r) {
      return r;
    }
    // From here on the master may have seen the files: a restore, now or at
    // the next start, must reload again.
    reloaded_ = true;
    if (journal_.started()) {
      if (auto r = journal_.append(encodeReloadMark()); !r) {
        return r;
      }
    }
  }
  const auto start = std::chrono::steady_clock::now();
  ReloadResult r = nginx_.reload();
  nginx_.changeStats().reloaded(std::chrono::steady_clock::now() - start, r.ok());
  nginx_.observe("signalled");
  if (r.end == ReloadEnd::kRefused) {
    refused_ = true;
    lastRefusal_ = r.line;
    base::logLine("nginx 拒绝了新配置，恢复原文件: " + r.error.message());
    restore();
  }
  return r.result();
}

base::Result<void> Change::apply(const std::function<base::Result<void>()>& check) {
  // A running master that can be watched is the test: it parses the new
  // configuration on the signal, keeps serving the old one when that fails
  // and logs why. nginx's own test would parse everything a second time.
  nginx_.changeMu_.assertHeld();
  const bool masterTests = nginx_.masterJudges();
  if (masterTests) {
    nginx_.observe("parse");
    if (auto parsed = nginx_.parse(); !parsed) {
      rejected_ = true;
      restore();
      return base::fail(parsed.error().prefixed(kRejectedPrefix));
    }
  } else if (auto tested = test(); !tested) {
    rejected_ = true;
    restore();
    return base::fail(tested.error().prefixed(kRejectedPrefix));
  }
  if (check) {
    if (auto checked = check(); !checked) {
      restore();
      return checked;
    }
  }
  auto reloaded = reload();
  if (refused()) {
    rejected_ = true;
    if (masterTests && !lastRefusal_.empty()) {
      // nginx's line, as its test would have printed it.
      return base::fail(base::Error::external(std::string(kRejectedPrefix) + nginx_.path() + ": " +
                                              std::string(kReloadRefused) + lastRefusal_));
    }
    if (masterTests) {
      return base::fail(reloaded.error().prefixed(kRejectedPrefix));
    }
    return reloaded;
  }
  {
    base::MutexLock step(nginx_.stepMu_);
    if (done_) {
      // A stop ended the change and put the files back meanwhile.
      return base::fail(base::Error::external(std::string(kStopping)));
    }
  }
  // A file that passed the test stays when no master could be told: nginx
  // takes it up with its next start.
  inForce_ = true;
  commit();
  return reloaded;
}

void Change::restoreFiles() {
  done_ = true;
  if (!snapshot_.empty()) {
    (void)snapshot_.restore();
    snapshot_ = Snapshot();
  }
}

void Change::restore() {
  bool reload;
  {
    base::MutexLock step(nginx_.stepMu_);
    if (done_) {
      return;
    }
    const bool wrote = !snapshot_.empty();
    restoreFiles();
    reload = wrote && reloaded_;
    if (!reload) {
      (void)journal_.discard();
      return;
    }
  }
  nginx_.changeMu_.assertHeld();
  if (ReloadResult r = nginx_.reload(); !r.ok() && r.end != ReloadEnd::kNotDelivered) {
    base::logLine("恢复后重载 nginx 失败: " + r.error.message());
  }
  base::MutexLock step(nginx_.stepMu_);
  // Kept until nginx was told: a crash before that reloads at the next start.
  (void)journal_.discard();
}

Snapshot Change::commit() {
  Snapshot kept;
  {
    base::MutexLock step(nginx_.stepMu_);
    done_ = true;
    committed_ = true;
    if (auto r = journal_.discard(); !r) {
      base::logLine("删除变更日志失败: " + r.error().message());
    }
    kept = std::exchange(snapshot_, Snapshot());
  }
  nginx_.tellCommitted(kept);
  return kept;
}

base::Result<std::string> saveVersion(
    Change& change, const std::string& path, std::string_view current, int keep,
    const std::vector<std::pair<std::string_view, std::string>>& companions) {
  auto plan = fsutil::planVersion(path, current, keep);
  if (!plan) {
    return base::fail(plan.error());
  }
  if (!plan->write) {
    // The same bytes with other companions (the same route file served with
    // another password file or rate) are another state: a version of their own.
    for (const auto& [tag, bytes] : companions) {
      auto kept = base::readFileIfExists(fsutil::CompanionPath(plan->path, tag));
      if (!kept || !*kept || **kept != bytes) {
        plan = fsutil::planVersion(path, current, keep, false);
        if (!plan) {
          return base::fail(plan.error());
        }
        break;
      }
    }
  }
  if (plan->write) {
    if (auto r = fsutil::MkdirAll(fsutil::VersionsDir(path), fsutil::kVersionDirMode); !r) {
      return base::fail(r.error());
    }
    if (auto r = change.write(plan->path, current, fsutil::kVersionFileMode); !r) {
      return base::fail(r.error());
    }
  }
  for (const auto& [tag, bytes] : companions) {
    if (auto r = change.write(fsutil::CompanionPath(plan->path, tag), bytes, 0600); !r) {
      return base::fail(r.error());
    }
  }
  for (const std::string& p : plan->prune) {
    if (auto r = change.remove(p); !r) {
      return base::fail(r.error());
    }
  }
  return plan->path;
}

}  // namespace agent::nginx
