#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/nginx/change_stats.h"
#include "agent/nginx/journal.h"
#include "agent/nginx/nginx.h"
#include "agent/nginx/snapshot.h"
#include "base/error.h"
#include "base/mutex.h"

namespace agent::nginx {

// The one way a change of what nginx reads is made. It holds the change lock
// for its whole life and does every write itself: before it touches a path it
// records what was there (bytes, mode, owner and group, or absence) in its
// snapshot and in a journal flushed to disk, so no caller can forget a file
// and a change cut short by a crash is put back at the next start
// (Nginx::recoverInterruptedChange).
//
//   Change change(nginx);
//   change.write(a, bytes, 0640);
//   change.remove(b);
//   if (auto r = change.apply(); !r) return r;  // tested, served, or put back
//
// Unless committed (apply() commits), everything goes back when the change
// ends; a restore after a reload signal reloads again, so nginx serves the
// files that are back. Restore failures are logged, never dropped silently.
//
// For the thread-safety analysis a Change is a scoped lock of the change
// lock, so calling what must not run under it (Nginx::revert) while a Change
// lives is an error, and Nginx::test()/reload() need one.
class SCOPED_CAPABILITY Change {
 public:
  explicit Change(Nginx& nginx) ACQUIRE(nginx.changeMu_);
  ~Change() RELEASE();

  Change(const Change&) = delete;
  Change& operator=(const Change&) = delete;

  // Records paths as they are now, in one flush of the journal, ahead of
  // writes to come (write() and remove() record on their own; this saves a
  // flush per file for many files). Errors: a path exists and cannot be read.
  base::Result<void> record(const std::vector<std::string>& paths);
  // Replaces path with bytes (fsutil::atomicWrite: missing parents made) with
  // exactly mode; group, when it names a group this host knows, becomes the
  // file's group before it is visible.
  base::Result<void> write(const std::string& path, std::string_view bytes, unsigned mode,
                           std::string_view group = {});
  // Removes the file at path; absent already is success.
  base::Result<void> remove(const std::string& path);
  // Removes dir and everything in it (a version directory); absent already
  // is success.
  base::Result<void> removeTree(const std::string& dir);
  // What path was before this change, when the change has touched it.
  std::optional<FileState> before(const std::string& path) const;

  // The configuration test of the files as they are now.
  base::Result<void> test();
  // Asks nginx to load the configuration and waits for the outcome. When the
  // running master refuses it, every file is put back and nginx reloaded
  // again before the error returns (refused() is then true): a file the
  // master cannot load would block every later change. When no master could
  // be told, the files stay as written for the caller to decide.
  base::Result<void> reload();
  // The last reload was refused by the running master and the files are back.
  bool refused() const { return refused_; }
  // The shared end of a change: test, reload, commit. Where a running
  // master's verdict can be read (Nginx::masterJudges) the master is the
  // test: the view is brought up to date by Nginx::parse() (no nginx run
  // when only plain files changed), then the master is signalled, and a
  // refusal puts everything back and fails with "nginx config rejected: EXE:
  // reload refused: " and nginx's line ("nginx: [emerg] ..."). Elsewhere a
  // test failure puts everything back and fails with "nginx config rejected: "
  // and nginx's text; a refused reload fails with the master's line,
  // everything back. When
  // no running master could be told, the files stay (inForce() is true: nginx
  // takes them up when it starts) and the reason is returned.
  // check, when given, runs after a test that passed (or the view was
  // brought up to date) and before the reload, for what the new view says;
  // its failure puts
  // everything back and is returned as it is.
  base::Result<void> apply(const std::function<base::Result<void>()>& check = {});
  // After apply(): the written files stayed.
  bool inForce() const { return inForce_; }
  // After apply(): nginx refused the files (its test, the parse of the
  // master's view, or the running master), rather than the change failing
  // for another reason.
  bool rejected() const { return rejected_; }
  // Puts every recorded path back now (reloading again when a reload was
  // signalled); the change then holds nothing more to restore.
  void restore();
  // Keeps the files as written; returns what they were before, for a later
  // compensating change (see Nginx::revert).
  Snapshot commit();

  // Counts this change once, as it ends, in Nginx::changeStats() under kind:
  // applied when committed; else test failed, reload refused, the outcome
  // given to settle(), or failed. A change never given a kind (start-up
  // recovery, detection) is not counted.
  void countAs(ChangeKind kind) { kind_ = kind; }
  // The outcome of a change that ends without writing: a precondition that
  // failed, a dry run.
  void settle(ChangeOutcome outcome) { settled_ = outcome; }

 private:
  friend class Nginx;

  // Records each state whose path is not yet recorded: journal first, then
  // the snapshot. Returns whether anything was new.
  base::Result<bool> recordStates(std::vector<FileState> states) REQUIRES(nginx_.stepMu_);
  // Records states, then runs touch (the write itself; none: nothing), each
  // under the step lock and refused once a stop ended the change.
  base::Result<void> recordThenTouch(std::vector<FileState> states,
                                     const std::function<base::Result<void>()>& touch)
      EXCLUDES(nginx_.stepMu_);
  // Puts the files back and ends the journal's life, under the step lock.
  void restoreFiles() REQUIRES(nginx_.stepMu_);
  base::Result<void> stopping() const REQUIRES(nginx_.stepMu_);

  Nginx& nginx_;
  base::MutexLock lock_;
  // Shared with Nginx::abortForStop, which may end the change from another
  // thread while the agent stops.
  Snapshot snapshot_ GUARDED_BY(nginx_.stepMu_);
  Journal journal_ GUARDED_BY(nginx_.stepMu_);
  bool reloaded_ GUARDED_BY(nginx_.stepMu_) = false;
  bool done_ GUARDED_BY(nginx_.stepMu_) = false;
  bool refused_ = false;
  // nginx's line of the last refusal (ReloadResult::line).
  std::string lastRefusal_;
  bool inForce_ = false;
  bool rejected_ = false;
  // Touched by the owning thread only.
  std::optional<ChangeKind> kind_;
  std::optional<ChangeOutcome> settled_;
  bool testFailed_ = false;
  bool committed_ = false;
};

// Saves current (the bytes path holds now) as path's newest version inside
// change, with the version's hidden companions (tag, bytes; 0600), and prunes
// to keep versions. Nothing new is written when the newest version holds the
// same bytes and the same companions. Returns the version's path.
base::Result<std::string> saveVersion(
    Change& change, const std::string& path, std::string_view current, int keep,
    const std::vector<std::pair<std::string_view, std::string>>& companions = {});

}  // namespace agent::nginx
