// The undo side of Nginx: recovery of an interrupted change, the hold that
// refuses changes while an undo is outstanding, the stop that cannot wait,
// and what readers see while a change runs.
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "agent/nginx/actor.h"
#include "agent/nginx/change.h"
#include "agent/nginx/nginx.h"
#include "base/file.h"
#include "base/log.h"
#include "base/text.h"
#include "base/timefmt.h"

namespace agent::nginx {

namespace {

constexpr std::string_view kRestorePending = "restore_pending";
constexpr std::string_view kJournalUnreadable = "journal_unreadable";

}  // namespace

base::Result<void> Nginx::revert(const Snapshot& before) {
  Change change(*this);
  for (const FileState* s : restoreOrder(before.states())) {
    if (auto r = change.put(*s); !r) {
      return r;
    }
  }
  return change.apply();
}

base::Result<std::optional<std::string>> Nginx::readInForce(const std::string& path) {
  // Under the step lock no write of a change is half done.
  base::MutexLock step(stepMu_);
  if (active_ != nullptr) {
    active_->nginx_.stepMu_.assertHeld();
    if (const FileState* before = active_->snapshot_.find(path)) {
      switch (before->kind) {
        case FileState::Kind::kFile:
          return std::optional<std::string>(before->content);
        case FileState::Kind::kLink: {
          // What nginx read through the link: the file it names, which the
          // change did not touch.
          const std::string target = before->content.starts_with('/')
                                         ? before->content
                                         : base::pathJoin(base::pathDir(path), before->content);
          auto bytes = fs_.read(target);
          if (!bytes) {
            return base::fail(bytes.error());
          }
          return std::optional<std::string>(std::move(*bytes));
        }
        default:
          return std::optional<std::string>();
      }
    }
  }
  return base::readFileIfExists(path);
}

bool Nginx::addedByChangeInFlight(const std::string& path) {
  base::MutexLock step(stepMu_);
  if (active_ == nullptr) {
    return false;
  }
  active_->nginx_.stepMu_.assertHeld();
  const FileState* before = active_->snapshot_.find(path);
  return before != nullptr && before->kind == FileState::Kind::kAbsent;
}

std::string Nginx::journalPath() const {
  return base::pathJoin(paths_.StateDir, "nginx-change.journal");
}

std::optional<ChangeHold> Nginx::changeHold() const {
  base::MutexLock lock(holdMu_);
  return hold_;
}

void Nginx::setHold(std::optional<ChangeHold> hold) {
  base::MutexLock lock(holdMu_);
  // The first moment of a hold that lasts is the one worth showing.
  if (hold && hold_ && hold_->state == hold->state) {
    hold->since = hold_->since;
  }
  hold_ = std::move(hold);
}

void Nginx::holdRestore(const base::Error& cause) {
  setHold(
      ChangeHold{std::string(kRestorePending), cause.message(), std::chrono::system_clock::now()});
}

void Nginx::removeStrayTemps(const std::vector<FileState>& states) {
  // A write cut short leaves its temporary file (".tmp-" and digits, the
  // name writeAtomic gives it) beside the path it was for; only the agent
  // makes such names in the directories it writes.
  std::set<std::string> dirs;
  for (const FileState& s : states) {
    dirs.insert(base::pathDir(s.path));
  }
  for (const std::string& dir : dirs) {
    auto names = fs_.list(dir);
    if (!names) {
      continue;
    }
    bool removed = false;
    for (const std::string& name : *names) {
      std::string_view digits = name;
      if (!digits.starts_with(".tmp-") || digits.size() == 5 ||
          digits.substr(5).find_first_not_of("0123456789") != std::string_view::npos) {
        continue;
      }
      const std::string path = base::pathJoin(dir, name);
      if (auto st = fs_.lstat(path); st && st->kind != FsStat::Kind::kDir && fs_.unlink(path)) {
        removed = true;
      }
    }
    if (removed) {
      (void)fs_.syncDir(dir);
    }
  }
}

base::Result<bool> Nginx::recoverInterruptedChange() {
  base::MutexLock lock(changeMu_);
  return recoverLocked();
}

base::Result<bool> Nginx::recoverLocked() {
  const std::string path = journalPath();
  auto held = [&](std::string_view state, const std::string& why) -> base::Error {
    setHold(ChangeHold{std::string(state), why, std::chrono::system_clock::now()});
    const ChangeHold h = *changeHold();
    base::logLine("nginx 配置变更已暂停: " + why);
    return base::Error::unavailable(
        std::string(state == kRestorePending
                        ? "an earlier change of nginx's files is not undone yet (since "
                        : "changes of nginx's files are refused (since ") +
        base::rfc3339(h.since) + "): " + why);
  };
  auto text = readJournal(fs_, path);
  if (!text) {
    return base::fail(held(kJournalUnreadable,
                           text.error().message() + "; move " + path + " aside to allow changes"));
  }
  if (!*text) {
    setHold(std::nullopt);
    return false;
  }
  JournalText journal = decodeJournal(**text);
  if (journal.format == JournalText::Format::kForeign) {
    // Nothing in it can be trusted, and nothing in it may be lost.
    return base::fail(held(kJournalUnreadable,
                           path + " is not a change journal of this release, or it is damaged; "
                                  "move it aside to allow changes"));
  }
  base::Result<void> restored;
  bool putBack = false;
  // What the cut-short change left where it is put back: the listeners (the
  // audit trail) learn from it what the undo changed.
  Snapshot left;
  if (journal.committed) {
    // The change kept its files; only its journal could not go.
    journal.states.clear();
  }
  if (!journal.states.empty()) {
    base::logLine("发现未完成的 nginx 配置变更，恢复 " + std::to_string(journal.states.size()) +
                  " 个文件");
  }
  removeStrayTemps(journal.states);
  for (const FileState* s : restoreOrder(journal.states)) {
    auto now = captureState(fs_, s->path);
    if (!now) {
      if (restored) {
        restored = base::fail(now.error());
      }
      continue;
    }
    if (*now == *s) {
      continue;
    }
    // Only what the change itself left is put back: a path that holds
    // anything else was edited since (an operator mending things after the
    // crash), and that edit stays.
    const std::string digest = stateDigest(*now);
    auto intents = journal.intents.find(s->path);
    const bool changeLeftIt =
        intents != journal.intents.end() &&
        std::find(intents->second.begin(), intents->second.end(), digest) != intents->second.end();
    if (!changeLeftIt && digest != stateDigest(*s)) {
      base::logLine("未完成变更的文件 " + s->path + " 此后已被修改，保留现状");
      continue;
    }
    left.add(*now);
    if (auto r = restoreState(fs_, *s); !r) {
      base::logLine("恢复 " + s->path + " 失败: " + r.error().message());
      if (restored) {
        restored = r;
      }
      continue;
    }
    putBack = true;
  }
  if (!restored) {
    return base::fail(held(kRestorePending, restored.error().message()));
  }
  if (putBack) {
    const ChangeActor actor(kRecoveryActor);
    tellCommitted(left);
  }
  if (putBack || (journal.reloadSignalled && !journal.committed)) {
    // The master may have read the files: by a signal of that change, or by
    // anyone's reload since.
    if (ReloadResult r = reload(); !r.ok() && r.end != ReloadEnd::kNotDelivered) {
      base::logLine("恢复后重载 nginx 失败: " + r.error.message());
    }
  }
  if (auto r = fs_.unlink(path); !r && r.error().errnum() != ENOENT) {
    return base::fail(held(kRestorePending, r.error().message()));
  }
  (void)fs_.syncDir(base::pathDir(path));
  setHold(std::nullopt);
  return true;
}

void Nginx::abortForStop() {
  base::MutexLock step(stepMu_);
  stopping_ = true;
  Change* c = active_;
  if (c == nullptr) {
    return;
  }
  c->nginx_.stepMu_.assertHeld();
  if (c->done_) {
    return;
  }
  const bool wrote = !c->snapshot_.empty();
  base::logLine("停止时仍有变更未完成，恢复原文件");
  if (!c->restoreFiles()) {
    // The journal stays: the next start tries again.
    return;
  }
  const pid_t master = lastMaster_;
  if (wrote && c->reloaded_ && (master <= 0 || ::kill(master, SIGHUP) != 0)) {
    // Nobody could be told: the journal stays, and the next start reloads.
    c->journal_.keep();
    return;
  }
  (void)c->journal_.discard();
}

void Nginx::preloadConfDir() {
  confDir_.preload([this] {
    Change change(*this);
    auto dir = confDir_.resolve();
    change.commit();
    return dir;
  });
}

}  // namespace agent::nginx
