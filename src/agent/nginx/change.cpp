#include "agent/nginx/change.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "agent/nginx/nginx.h"
#include "base/file.h"
#include "base/log.h"
#include "base/text.h"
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

using Intents = std::vector<std::pair<std::string, std::string>>;

std::string dirDigest() { return stateDigest({.kind = FileState::Kind::kDir}); }

}  // namespace

// Under the change lock, after the commit: what each kept file holds now.
void Nginx::tellCommitted(const Snapshot& kept) {
  if (commitListeners_.empty() || kept.empty()) {
    return;
  }
  CommittedChange change;
  const std::string generation = generationPath();
  for (const FileState& s : kept.states()) {
    // The generation server's file is the agent's bookkeeping, like the
    // version store.
    if (s.kind == FileState::Kind::kDir || inVersionStore(s.path) || s.path == generation) {
      continue;
    }
    auto now = captureState(fs_, s.path);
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
    : nginx_(nginx),
      fs_(nginx.fs_),
      lock_(nginx.changeMu_),
      journal_(nginx.fs_, nginx.journalPath()) {
  // An undo nobody could finish yet (at start-up, or by an earlier change)
  // goes back before this change can write.
  nginx_.changeOwner_ = std::this_thread::get_id();
  if (auto r = nginx_.recoverLocked(); !r) {
    blocked_ = r.error();
  }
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
  {
    base::MutexLock step(nginx_.stepMu_);
    nginx_.active_ = nullptr;
  }
  nginx_.changeOwner_ = std::thread::id();
}

base::Result<void> Change::ready() const {
  if (blocked_) {
    return base::fail(*blocked_);
  }
  base::MutexLock step(nginx_.stepMu_);
  return stopping();
}

base::Result<void> Change::stopping() const {
  if (nginx_.stopping_ || done_) {
    return base::fail(base::Error::external(std::string(kStopping)));
  }
  return {};
}

base::Result<void> Change::recordStates(std::vector<FileState> states, const Intents& intents) {
  std::string records;
  std::vector<FileState> fresh;
  for (FileState& s : states) {
    if (!snapshot_.holds(s.path)) {
      records += encodeState(s);
      fresh.push_back(std::move(s));
    }
  }
  for (const auto& [path, digest] : intents) {
    records += encodeIntent(path, digest);
  }
  if (records.empty()) {
    return {};
  }
  if (auto r = journal_.append(records); !r) {
    return r;
  }
  for (FileState& s : fresh) {
    snapshot_.add(std::move(s));
  }
  return {};
}

base::Result<void> Change::recordThenTouch(std::vector<FileState> states, const Intents& intents,
                                           const std::function<base::Result<void>()>& touch) {
  if (blocked_) {
    return base::fail(*blocked_);
  }
  // Two steps under the step lock, so that a stop can come between the
  // journal and the write, never inside either.
  {
    base::MutexLock step(nginx_.stepMu_);
    if (auto r = stopping(); !r) {
      return r;
    }
    if (auto r = recordStates(std::move(states), intents); !r) {
      return r;
    }
  }
  nginx_.observe("journal");
  if (!touch) {
    return {};
  }
  base::Result<void> touched;
  {
    base::MutexLock step(nginx_.stepMu_);
    if (auto r = stopping(); !r) {
      return r;
    }
    tested_ = false;
    touched = touch();
  }
  nginx_.observe("write");
  return touched;
}

base::Result<std::vector<std::string>> Change::missingParents(const std::string& path) {
  std::vector<std::string> missing;
  for (std::string dir = base::pathDir(path); dir.size() > 1 && dir != ".";
       dir = base::pathDir(dir)) {
    auto st = fs_.lstat(dir);
    if (!st) {
      return base::fail(st.error());
    }
    if (st->kind != FsStat::Kind::kAbsent) {
      break;
    }
    missing.push_back(dir);
  }
  // Outermost first: the order they are made in.
  std::reverse(missing.begin(), missing.end());
  return missing;
}

base::Result<void> Change::makeParents(const std::vector<std::string>& dirs, unsigned mode) {
  for (const std::string& d : dirs) {
    if (auto r = fs_.mkdir(d, mode); !r && r.error().errnum() != EEXIST) {
      return r;
    }
    // The new entry must outlive a power cut before anything inside it does.
    if (auto r = fs_.syncDir(base::pathDir(d)); !r) {
      return r;
    }
  }
  return {};
}

base::Result<void> Change::record(const std::vector<std::string>& paths) {
  std::vector<FileState> states;
  for (const std::string& p : paths) {
    auto s = captureState(fs_, p);
    if (!s) {
      return base::fail(s.error());
    }
    states.push_back(std::move(*s));
  }
  return recordThenTouch(std::move(states), {}, nullptr);
}

base::Result<void> Change::write(const std::string& path, std::string_view bytes, unsigned mode,
                                 std::string_view group) {
  Owner owner;
  if (auto gid = base::lookupGroup(std::string(group))) {
    owner.gid = *gid;
  }
  auto parents = missingParents(path);
  if (!parents) {
    return base::fail(parents.error());
  }
  // Only this change writes while it lives, so the state read here is the
  // one the write replaces.
  auto s = captureState(fs_, path);
  if (!s) {
    return base::fail(s.error());
  }
  std::vector<FileState> states;
  Intents intents;
  for (const std::string& d : *parents) {
    states.push_back({.path = d});
    intents.emplace_back(d, dirDigest());
  }
  states.push_back(std::move(*s));
  intents.emplace_back(
      path, stateDigest({.kind = FileState::Kind::kFile, .content = std::string(bytes)}));
  return recordThenTouch(std::move(states), intents, [&]() -> base::Result<void> {
    if (auto r = makeParents(*parents, 0750); !r) {
      return r;
    }
    return writeAtomic(fs_, path, bytes, mode, owner);
  });
}

base::Result<void> Change::makeDir(const std::string& dir, unsigned mode) {
  auto parents = missingParents(base::pathJoin(dir, "x"));
  if (!parents) {
    return base::fail(parents.error());
  }
  if (parents->empty()) {
    return {};
  }
  std::vector<FileState> states;
  Intents intents;
  for (const std::string& d : *parents) {
    states.push_back({.path = d});
    intents.emplace_back(d, dirDigest());
  }
  return recordThenTouch(std::move(states), intents, [&]() { return makeParents(*parents, mode); });
}

base::Result<void> Change::remove(const std::string& path) {
  auto s = captureState(fs_, path);
  if (!s) {
    return base::fail(s.error());
  }
  switch (s->kind) {
    case FileState::Kind::kAbsent:
      return {};
    case FileState::Kind::kFile:
    case FileState::Kind::kLink:
      break;
    default:
      return base::fail(base::Error::invalid("remove " + path + ": not a file"));
  }
  return recordThenTouch({std::move(*s)}, {{path, stateDigest({.path = path})}},
                         [&]() -> base::Result<void> {
                           if (auto r = fs_.unlink(path); !r && r.error().errnum() != ENOENT) {
                             return r;
                           }
                           // A removal that a power cut can take back is none.
                           return fs_.syncDir(base::pathDir(path));
                         });
}

base::Result<void> Change::removeTree(const std::string& dir) {
  auto states = captureTree(fs_, dir);
  if (!states) {
    return base::fail(states.error());
  }
  if (states->front().kind == FileState::Kind::kAbsent) {
    return {};
  }
  // What is left alone keeps the directories above it.
  std::vector<std::string> kept;
  Intents intents;
  for (const FileState& s : *states) {
    if (s.kind == FileState::Kind::kOther) {
      kept.push_back(s.path);
    } else {
      intents.emplace_back(s.path, stateDigest({.path = s.path}));
    }
  }
  auto holdsKept = [&](const std::string& d) {
    const std::string prefix = d + "/";
    return std::any_of(kept.begin(), kept.end(),
                       [&](const std::string& k) { return k.starts_with(prefix); });
  };
  std::vector<FileState> order = *states;
  return recordThenTouch(std::move(*states), intents, [&]() -> base::Result<void> {
    // Children before their parents; each directory that stays is flushed
    // for what left it, and the parent of the whole tree once.
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
      base::Result<void> r;
      switch (it->kind) {
        case FileState::Kind::kOther:
        case FileState::Kind::kAbsent:
          continue;
        case FileState::Kind::kDir:
          if (holdsKept(it->path)) {
            r = fs_.syncDir(it->path);
          } else {
            r = fs_.rmdir(it->path);
          }
          break;
        default:
          r = fs_.unlink(it->path);
          break;
      }
      if (!r && r.error().errnum() != ENOENT) {
        return r;
      }
    }
    return fs_.syncDir(base::pathDir(dir));
  });
}

base::Result<void> Change::put(const FileState& s) {
  auto now = captureState(fs_, s.path);
  if (!now) {
    return base::fail(now.error());
  }
  if (s.kind == FileState::Kind::kOther) {
    return {};
  }
  return recordThenTouch({std::move(*now)}, {{s.path, stateDigest(s)}},
                         [&]() { return restoreState(fs_, s); });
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
  if (blocked_) {
    return base::fail(*blocked_);
  }
  nginx_.observe("test");
  const auto start = std::chrono::steady_clock::now();
  auto tested = nginx_.test();
  nginx_.changeStats().tested(std::chrono::steady_clock::now() - start);
  testFailed_ = !tested;
  tested_ = tested.has_value();
  return tested;
}

base::Result<void> Change::reload() {
  nginx_.changeMu_.assertHeld();
  if (blocked_) {
    return base::fail(*blocked_);
  }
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
  lastEnd_ = r.end;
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
  nginx_.changeMu_.assertHeld();
  if (blocked_) {
    return base::fail(*blocked_);
  }
  // A fresh generation first, so that the test and the view see the file as
  // the master will, and the verdict is this change's alone. The server's
  // file is the agent's own: writing it leaves a test that passed standing.
  if (std::optional<std::string> generation = nginx_.nextGeneration()) {
    const bool tested = tested_;
    if (auto r = write(nginx_.generationPath(), *generation, 0644); !r) {
      restore();
      return r;
    }
    tested_ = tested;
  }
  // A running master whose verdict can be read is the test: it parses the
  // new configuration on the signal, keeps serving the old one when that
  // fails and logs why. nginx's own test would parse everything a second
  // time.
  const bool masterTests = !tested_ && nginx_.masterJudges();
  if (masterTests) {
    nginx_.observe("parse");
    if (auto parsed = nginx_.parse(); !parsed) {
      rejected_ = true;
      restore();
      return base::fail(parsed.error().prefixed(kRejectedPrefix));
    }
  } else if (!tested_) {
    if (auto tested = test(); !tested) {
      rejected_ = true;
      restore();
      return base::fail(tested.error().prefixed(kRejectedPrefix));
    }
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
  if (!reloaded && lastEnd_ != ReloadEnd::kNotDelivered) {
    // nginx was never asked (the journal could not take the reload's mark):
    // nothing is known of the files, so they go back.
    restore();
    return reloaded;
  }
  if (!reloaded && !tested_) {
    // No master heard of the files, so none tested them: nginx's test
    // decides before they are kept for its next start.
    if (auto tested = test(); !tested) {
      rejected_ = true;
      restore();
      return base::fail(tested.error().prefixed(kRejectedPrefix));
    }
  }
  // A file that passed the test stays when no master could be told: nginx
  // takes it up with its next start.
  inForce_ = true;
  kept_ = commit();
  return reloaded;
}

bool Change::restoreFiles() {
  done_ = true;
  if (snapshot_.empty()) {
    return true;
  }
  auto restored = snapshot_.restore(fs_);
  snapshot_ = Snapshot();
  if (!restored) {
    // The journal holds the undo that did not finish: it stays for the next
    // change, or the next start, to try again.
    journal_.keep();
    nginx_.holdRestore(restored.error());
    return false;
  }
  return true;
}

void Change::restore() {
  bool reload;
  {
    base::MutexLock step(nginx_.stepMu_);
    if (done_) {
      return;
    }
    const bool wrote = !snapshot_.empty();
    if (!restoreFiles()) {
      return;
    }
    reload = wrote && reloaded_;
    if (!reload) {
      if (auto r = journal_.discard(); !r) {
        base::logLine("删除变更日志失败: " + r.error().message());
      }
      return;
    }
  }
  nginx_.changeMu_.assertHeld();
  if (ReloadResult r = nginx_.reload(); !r.ok() && r.end != ReloadEnd::kNotDelivered) {
    base::logLine("恢复后重载 nginx 失败: " + r.error.message());
  }
  base::MutexLock step(nginx_.stepMu_);
  // Kept until nginx was told: a crash before that reloads at the next start.
  if (auto r = journal_.discard(); !r) {
    base::logLine("删除变更日志失败: " + r.error().message());
  }
}

Snapshot Change::commit() {
  Snapshot kept;
  {
    base::MutexLock step(nginx_.stepMu_);
    done_ = true;
    committed_ = true;
    if (auto r = journal_.commit(); !r) {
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
    if (auto r = change.makeDir(fsutil::VersionsDir(path), fsutil::kVersionDirMode); !r) {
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
