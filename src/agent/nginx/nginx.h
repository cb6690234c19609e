#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/api/route.h"
#include "agent/config.h"
#include "agent/nginx/change_fs.h"
#include "agent/nginx/change_stats.h"
#include "agent/nginx/confdir.h"
#include "agent/nginx/dump.h"
#include "agent/nginx/path_watch.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/runner.h"

namespace agent {

// The configured executable if usable, else the executable of a running nginx
// process found under procDir, else "". An empty configured value performs
// only the process lookup.
//
// Usable: the trimmed text is not empty and either is an absolute path that
// exists (any kind of file) or a name runner finds on PATH. The trimmed text itself
// is returned, so a bare name stays a bare name. The process lookup walks
// procDir in name order and returns the exe link target of the first process
// whose comm is exactly "nginx" and whose target mentions nginx in any case.
std::string nginxBinaryPath(base::Runner& runner, const std::string& configured,
                            const std::string& procDir = "/proc");

// A process (numeric entry of procDir) whose comm is exactly "nginx" exists.
bool nginxRunning(const std::string& procDir = "/proc");

// What `path -v` (run by runner) reports after "nginx version: ", or its
// whole trimmed output (possibly empty) when the marker is missing. The exit
// status is ignored.
std::string nginxVersion(base::Runner& runner, const std::string& path);

// Extracts the version from `nginx -v` output (see nginxVersion).
std::string parseNginxVersion(std::string_view output);

// The result of one nginx probe.
struct NginxProbe {
  bool OK = false;
  bool Missing = false;
  bool Running = false;
  std::string Path;
  std::string Version;
  std::string Error;
};

namespace nginx {

class Change;    // change.h
class Snapshot;  // change.h

// One file a committed change touched: what it held before (nullopt: absent)
// and what it holds now. Directories and the version store's files are left
// out: they are the agent's history, not what nginx reads.
struct CommittedFile {
  std::string path{};
  std::optional<std::string> before{};
  std::optional<std::string> after{};
  mode_t afterMode = 0;  // permission bits, when after is set
};
struct CommittedChange {
  std::vector<CommittedFile> files{};
};

// How a reload ended. kNotDelivered: no running master could be told, so
// what nginx serves did not change and it takes the files up when it starts.
// kRefused: the running master could not load the configuration and keeps
// serving the one it had.
enum class ReloadEnd { kApplied, kNotDelivered, kRefused };

struct ReloadResult {
  ReloadEnd end = ReloadEnd::kApplied;
  base::Error error;  // when not applied
  // When refused: the master's complaint as nginx's test prints it
  // ("nginx: [emerg] unknown directive \"x\" in /etc/nginx/conf.d/a.conf:3");
  // empty when the master logged none.
  std::string line;
  bool ok() const { return end == ReloadEnd::kApplied; }
  base::Result<void> result() const;
};

// Paths compiled into the nginx executable (`nginx -V`), for what the
// configuration does not name. Empty when not reported.
struct BuildPaths {
  std::string prefix;
  std::string pid;
  std::string errorLog;
};

// Reads --prefix=, --pid-path= and --error-log-path= from `nginx -V` output. Pure.
BuildPaths parseBuildPaths(std::string_view output);

// Why changes are refused for now (see Nginx::changeHold).
struct ChangeHold {
  // "restore_pending": an undo failed and is retried before each change;
  // "journal_unreadable": the journal is of another release or damaged, and
  // stays until an operator moves it aside.
  std::string state;
  std::string error;
  std::chrono::system_clock::time_point since;
};

// nginx as this agent uses it: finding the executable, the cached probe, the
// configuration test, the reload, the managed directory, and the change lock
// that every change of nginx's configuration holds (see Change).
class Nginx {
 public:
  // runner runs every nginx command (the probe, -t, -T, -V, -v, -s reload)
  // and finds a configured bare name on PATH; the managed directory's
  // detection and the dry run's candidate test use it too. fs is the file
  // system every Change writes through.
  Nginx(const Config& cfg, const HostPaths& paths, base::Runner& runner, ChangeFs& fs = systemFs());

  base::Runner& runner() { return runner_; }

  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  // The configured executable if usable, else the first install path that
  // exists, else a running nginx's executable; "" when there is none.
  std::string path() const;

  // The probe, shared by concurrent callers and kept for 30 s. Its test is
  // skipped when the view is current: those files were just tested.
  NginxProbe probe() EXCLUDES(probeMu_);
  void invalidateProbe() EXCLUDES(probeMu_);

  // The configuration test of the files as they are now (legacy version
  // directories in the managed directory moved aside first). It runs
  // `nginx -T`, which tests exactly as -t does, and keeps its output as the
  // view. Errors: "exe: cause: nginx's output".
  base::Result<void> test() REQUIRES(changeMu_) EXCLUDES(viewMu_);
  // Tells the running master to load the configuration (SIGHUP to the pid in
  // the pid file the configuration names; `nginx -s reload` when that file
  // cannot be read) and waits until it has: new worker processes started
  // after the signal mean applied; an [emerg] or [alert] line the master
  // wrote to its error log after the signal, or no new workers within the
  // configured wait, mean refused, with nginx's own line as the error. A
  // master whose CPU time still grows when the wait ends is parsing, and the
  // wait starts again (ten minutes in all at most).
  ReloadResult reload() REQUIRES(changeMu_) EXCLUDES(viewMu_);
  // A master runs whose verdict on a reload can be read: the pid file names
  // a live nginx process whose details /proc shows, and its error log is a
  // file. Such a master is a complete test of its own (it parses the new
  // configuration, keeps the old one when that fails and logs why), so a
  // change then skips nginx's separate test (see Change::apply).
  bool masterJudges() EXCLUDES(viewMu_);
  // Brings the view up to date with the files as they are now (legacy
  // version directories moved aside first, as test() does). Where the last
  // view holds and only files without include directives changed, were added
  // to or left the directories of its include patterns, the agent reads just
  // those files and assembles the view itself (DumpInfo::assembled: no
  // nginx run, so nothing is tested); otherwise it runs test(). Errors: those
  // of test().
  base::Result<void> parse() REQUIRES(changeMu_) EXCLUDES(viewMu_);
  // The parsed `nginx -T` output, shared while none of the files it read and
  // none of the directories its include patterns list has changed (inotify
  // watches on their directories say when to check by stat; see PathWatch);
  // refreshed by a new run otherwise. nullptr when there is no
  // executable or the run fails.
  std::shared_ptr<const DumpInfo> view() EXCLUDES(viewMu_);
  // The text of view(), shared with it (no copy); nullptr when there is
  // none.
  std::shared_ptr<const std::string> dump() EXCLUDES(viewMu_);

  // A compensating change after a committed one turned out not to work (a
  // check that runs after the change lock was released): puts the snapshot's
  // files back and reloads, under the change lock.
  base::Result<void> revert(const Snapshot& before) EXCLUDES(changeMu_);

  // Puts back a change that a crash, a kill or a stop cut short (the
  // journal it left under the state directory), then reloads nginx, which may
  // have seen its files. Runs at start-up, before the API listens. A path
  // that no longer holds what the change wrote there (an operator edited it
  // since) is left alone and logged. Returns whether there was one; errors
  // (kUnavailable): a file could not be put back (the journal stays, and
  // each later change tries again before it starts), or the journal is of
  // another release or damaged (it stays until an operator moves it aside).
  base::Result<bool> recoverInterruptedChange() EXCLUDES(changeMu_);
  // Why changes are refused for now, if they are: an undo outstanding or a
  // journal the agent cannot read. Shown in the status report.
  std::optional<ChangeHold> changeHold() const EXCLUDES(holdMu_);
  // For a stop that cannot wait for the change in flight: puts its files back
  // at once, signals the master when it may have seen them, and makes every
  // later step of that change fail. The process is expected to end next.
  void abortForStop() EXCLUDES(stepMu_);
  // The bytes of path that are in force: while a change runs and has touched
  // path, what path held before it (nullopt: absent); otherwise what path
  // holds. Readers use it so that a file under test is never shown as the
  // one nginx serves. Errors: path cannot be read.
  base::Result<std::optional<std::string>> readInForce(const std::string& path) EXCLUDES(stepMu_);
  // path did not exist before the change that runs now wrote it.
  bool addedByChangeInFlight(const std::string& path) EXCLUDES(stepMu_);
  // Where a running change keeps its journal.
  std::string journalPath() const;
  // A seam for tests: called at each step of every change ("journal" after a
  // journal flush, "write" after a file write or removal, "test" before the
  // configuration test, "signalled" after the reload). Set before use.
  void setChangeObserver(std::function<void(std::string_view)> observer) {
    observer_ = std::move(observer);
  }
  // Called at every commit that kept files (with the change lock held, on the
  // committing thread), so the audit trail and the drift record learn what
  // each change wrote. Register at start, before any change.
  void addCommitListener(std::function<void(const CommittedChange&)> listener) {
    commitListeners_.push_back(std::move(listener));
  }
  // Detects the managed directory in the background (once), inside a change:
  // detection writes a probe file nginx reads and reloads nginx.
  void preloadConfDir();

  ConfDir& confDir() { return confDir_; }
  const ConfDir& confDir() const { return confDir_; }

  // Counters of the changes made so far (see Change::countAs).
  ChangeStats& changeStats() { return changeStats_; }
  // Whether nginx's master runs, from what the agent already knows and
  // without running nginx: the pid file named by the last configuration
  // view, else the master the last reload signalled, else the last probe.
  // nullopt when none of these is known yet.
  std::optional<bool> masterRunning() EXCLUDES(viewMu_);

  // POST /api/v1/nginx/reload and POST /api/v1/nginx/install (handlers.cpp).
  api::RouteTable routes();
  api::Reply reloadHandler(const api::Request& req);
  api::Reply installHandler(const api::Request& req);

 private:
  friend class Change;

  // Tells the commit listeners what a committed change kept (change.cpp).
  void tellCommitted(const Snapshot& kept);

  // recoverInterruptedChange with the change lock held; errors are
  // kUnavailable and set the hold.
  base::Result<bool> recoverLocked() REQUIRES(changeMu_);
  // Notes an undo that failed; its journal stays.
  void holdRestore(const base::Error& cause) EXCLUDES(holdMu_);
  void setHold(std::optional<ChangeHold> hold) EXCLUDES(holdMu_);
  void observe(std::string_view step) const {
    if (observer_) {
      observer_(step);
    }
  }

  // Runs `nginx -T` and keeps its view on success.
  base::Result<void> refreshView(const std::string& exe) REQUIRES(viewMu_);
  // Keeps info as the view, with the stamps of what it read.
  void keepView(std::shared_ptr<DumpInfo> info, const std::string& exe) REQUIRES(viewMu_);
  // The paths whose state decides whether the view holds, in the order of
  // viewStates_: its files, the directories of its include patterns and the
  // files it loads. They point into view_ and viewDirs_.
  std::vector<const std::string*> viewPaths() const REQUIRES(viewMu_);
  // The view assembled from view_ and the files that changed since it was
  // taken (now: the states of viewPaths() as they are now); nullptr when
  // that cannot be done without nginx (see parse()).
  std::shared_ptr<DumpInfo> assembledView(const std::vector<const std::string*>& paths,
                                          const std::vector<PathState>& now) REQUIRES(viewMu_);
  // The pid file and error log file ("" when the log is no file) the view,
  // else nginx's build, names.
  std::pair<std::string, std::string> masterFiles(const std::string& exe) EXCLUDES(viewMu_);
  BuildPaths buildPaths(const std::string& exe) EXCLUDES(viewMu_);
  // The view came from exe and none of its files changed since.
  bool viewCurrent(const std::string& exe) EXCLUDES(viewMu_);
  // None of the files the view read changed since: free while the watches
  // on them saw no event, else a stat of each.
  bool viewUnchanged() REQUIRES(viewMu_);

  const std::string configured_;
  const HostPaths paths_;
  const std::chrono::milliseconds reloadWait_;
  base::Runner& runner_;
  ChangeFs& fs_;
  ConfDir confDir_;

  // Guards the probe cache (taken before viewMu_); held for a whole probe so that
  // concurrent callers wait for one probe and share its result.
  base::Mutex probeMu_ ACQUIRED_BEFORE(viewMu_);
  std::optional<std::chrono::steady_clock::time_point> probeAt_ GUARDED_BY(probeMu_);
  NginxProbe probe_ GUARDED_BY(probeMu_);
  std::pair<std::vector<Stamp>, std::string> version_ GUARDED_BY(probeMu_);

  // Guards the view (leaf lock); held for a whole refresh so that
  // concurrent readers share one run.
  base::Mutex viewMu_;
  std::shared_ptr<const DumpInfo> view_ GUARDED_BY(viewMu_);
  // The directories of the view's include patterns, and the state of each
  // path of viewPaths() when the view was kept: at 10,000 routes the paths
  // are tens of thousands, held once by the view rather than copied here.
  std::vector<std::string> viewDirs_ GUARDED_BY(viewMu_);
  std::vector<PathState> viewStates_ GUARDED_BY(viewMu_);
  // Watches on what the view read, and the stamps of the paths they do not
  // cover.
  PathWatch viewWatch_ GUARDED_BY(viewMu_);
  std::vector<Stamp> viewUnwatched_ GUARDED_BY(viewMu_);
  std::string viewExe_ GUARDED_BY(viewMu_);
  std::optional<std::pair<std::string, BuildPaths>> build_ GUARDED_BY(viewMu_);

  // The change lock: held by every Change for its whole life. It guards the
  // files of nginx's configuration, which no annotation can name.
  base::Mutex changeMu_ ACQUIRED_BEFORE(stepMu_);

  // Held for each single step of a change that touches files (leaf lock), so
  // that a stop can end the change between two steps.
  base::Mutex stepMu_;
  Change* active_ GUARDED_BY(stepMu_) = nullptr;
  bool stopping_ GUARDED_BY(stepMu_) = false;
  // The master the last reload signalled.
  std::atomic<pid_t> lastMaster_{0};
  // Running as the last probe found it: -1 before the first probe.
  std::atomic<int> probeRunning_{-1};
  ChangeStats changeStats_;
  // Guards the hold (leaf lock).
  mutable base::Mutex holdMu_;
  std::optional<ChangeHold> hold_ GUARDED_BY(holdMu_);
  std::function<void(std::string_view)> observer_;
  std::vector<std::function<void(const CommittedChange&)>> commitListeners_;
};

}  // namespace nginx

}  // namespace agent
