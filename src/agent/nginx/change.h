#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/nginx/change_fs.h"
#include "agent/nginx/change_stats.h"
#include "agent/nginx/journal.h"
#include "agent/nginx/nginx.h"
#include "agent/nginx/snapshot.h"
#include "base/error.h"
#include "base/mutex.h"

namespace agent::nginx {

// The one way a change of what nginx reads is made. It holds the change lock
// for its whole life and does every write itself, through the Nginx's
// ChangeFs: before it touches a path (or makes a missing parent directory)
// it records what was there (bytes, mode, owner, group and time; a link as a
// link; or absence) and the digest of what it is about to put there, in its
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
// files that are back. A restore that fails keeps the journal: the undo is
// never thrown away before it succeeded, and until it does, every new change
// fails with kUnavailable (Nginx::changeHold says why).
//
// For the thread-safety analysis a Change is a scoped lock of the change
// lock, so calling what must not run under it (Nginx::revert) while a Change
// lives is an error, and Nginx::test()/reload() need one.
class SCOPED_CAPABILITY Change {
 public:
  // Takes the change lock, then retries an undo that an earlier change or
  // the last start could not finish; when that fails again, every step of
  // this change fails with its cause (kind kUnavailable).
  explicit Change(Nginx& nginx) ACQUIRE(nginx.changeMu_);
  ~Change() RELEASE();

  Change(const Change&) = delete;
  Change& operator=(const Change&) = delete;

  // Whether this change may write: an undo still outstanding (kUnavailable)
  // or a stop of the agent end it.
  base::Result<void> ready() const;

  // Records paths as they are now, in one flush of the journal, ahead of
  // writes to come (write() and remove() record on their own; this saves a
  // flush per file for many files). Errors: a path exists and cannot be read.
  base::Result<void> record(const std::vector<std::string>& paths);
  // Replaces path with bytes (missing parents made with mode 0750) with
  // exactly mode; group, when it names a group this host knows, becomes the
  // file's group before it is visible. A link at path is replaced, not
  // written through.
  base::Result<void> write(const std::string& path, std::string_view bytes, unsigned mode,
                           std::string_view group = {});
  // Makes the directory dir (and missing parents) with exactly mode; one
  // already there stays as it is.
  base::Result<void> makeDir(const std::string& dir, unsigned mode);
  // Removes the file or link at path; absent already is success.
  base::Result<void> remove(const std::string& path);
  // Removes dir and everything in it (a version directory), links as links;
  // absent already is success. What is neither a file, a directory nor a
  // link is left alone, and so is the directory holding it.
  base::Result<void> removeTree(const std::string& dir);
  // Puts s back at its path (as a restore would), recorded like a write.
  base::Result<void> put(const FileState& s);
  // What path was before this change, when the change has touched it.
  std::optional<FileState> before(const std::string& path) const;

  // The configuration test of the files as they are now.
  base::Result<void> test();
  // Asks nginx to load the configuration and waits for this change's
  // verdict. When the running master refuses it, every file is put back and
  // nginx reloaded again before the error returns (refused() is then true).
  // When no running master could be told, the files stay as written for the
  // caller to decide.
  base::Result<void> reload();
  // The last reload was refused by the running master and the files are back.
  bool refused() const { return refused_; }
  // The shared end of every change: test, check, reload, verdict, then
  // commit or restore.
  //   - Where a running master's verdict is this change's own to read
  //     (Nginx::masterJudges) the master is the test: the view is brought up
  //     to date by Nginx::parse() (no nginx run when only plain files
  //     changed), then the master is signalled, and a refusal puts
  //     everything back and fails with "nginx config rejected: EXE: reload
  //     refused: " and nginx's line ("nginx: [emerg] ..."). Elsewhere nginx's
  //     test runs first (unless it passed since the last write): a failure
  //     puts everything back and fails with "nginx config rejected: " and
  //     nginx's text; a refused reload fails with the master's line,
  //     everything back.
  //   - check, when given, runs after the test (or parse) passed and before
  //     the reload, for what the new view says; its failure puts everything
  //     back and is returned as it is.
  //   - When no running master could be told, the files stay only once
  //     nginx's test passed them (it runs then if it had not): inForce() is
  //     true, nginx takes them up when it starts, and the reason is
  //     returned.
  base::Result<void> apply(const std::function<base::Result<void>()>& check = {});
  // After apply(): the written files stayed.
  bool inForce() const { return inForce_; }
  // After apply() kept the files: what they were before (see commit()).
  const Snapshot& kept() const { return kept_; }
  // After apply(): nginx refused the files (its test, the parse of the
  // master's view, or the running master), rather than the change failing
  // for another reason.
  bool rejected() const { return rejected_; }
  // After apply(): nginx's test refused the files.
  bool testFailed() const { return testFailed_; }
  // Puts every recorded path back now (reloading again when a reload was
  // signalled); the change then holds nothing more to restore. A failure is
  // logged and kept as the Nginx's change hold, with the journal.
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

  // Records, in one journal flush, the state of each path not yet recorded
  // and the intents (path, digest of what is about to be there); then the
  // snapshot takes the states.
  base::Result<void> recordStates(std::vector<FileState> states,
                                  const std::vector<std::pair<std::string, std::string>>& intents)
      REQUIRES(nginx_.stepMu_);
  // Records states and intents, then runs touch (the write itself; none:
  // nothing), each under the step lock and refused once a stop ended the
  // change.
  base::Result<void> recordThenTouch(
      std::vector<FileState> states,
      const std::vector<std::pair<std::string, std::string>>& intents,
      const std::function<base::Result<void>()>& touch) EXCLUDES(nginx_.stepMu_);
  // The missing directories above path, nearest last: recorded as absent and
  // made (with mode) before path is touched.
  base::Result<std::vector<std::string>> missingParents(const std::string& path);
  base::Result<void> makeParents(const std::vector<std::string>& dirs, unsigned mode);
  // Puts the files back; on success the journal goes (kept after a reload
  // signal until nginx was told, see restore()), on failure it stays and the
  // hold is set. Under the step lock. Returns whether it succeeded.
  bool restoreFiles() REQUIRES(nginx_.stepMu_);
  base::Result<void> stopping() const REQUIRES(nginx_.stepMu_);

  Nginx& nginx_;
  ChangeFs& fs_;
  base::MutexLock lock_;
  // Why this change may not write (an undo outstanding), if so.
  std::optional<base::Error> blocked_;
  // Shared with Nginx::abortForStop, which may end the change from another
  // thread while the agent stops.
  Snapshot snapshot_ GUARDED_BY(nginx_.stepMu_);
  Journal journal_ GUARDED_BY(nginx_.stepMu_);
  bool reloaded_ GUARDED_BY(nginx_.stepMu_) = false;
  bool done_ GUARDED_BY(nginx_.stepMu_) = false;
  // nginx's test (or the master's parse) passed since the last write.
  bool tested_ = false;
  bool refused_ = false;
  // How the last reload ended, once nginx was asked (nullopt: never asked).
  std::optional<ReloadEnd> lastEnd_;
  // nginx's line of the last refusal (ReloadResult::line).
  std::string lastRefusal_;
  bool inForce_ = false;
  Snapshot kept_;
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
