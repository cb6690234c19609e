#pragma once

// nginx as the agent uses it, in the shape ninja gives its Builder (a
// CommandRunner) and leveldb its DB (an Env):
//
//   Process (process.h)    nginx as a process: the executable, its runs
//                          (-t, -T, -V, -v), the master found through its pid
//                          file, the reload signal and the master's verdict,
//                          read from the generation server (generation.h)
//                          and the master's error log. SystemProcess is the
//                          host's; unit tests script one.
//   ChangeFs (change_fs.h) every file-system call a change makes. systemFs()
//                          is the host's; unit tests wrap it to fail any call
//                          or stop after it.
//   ViewCache (view_cache.h)  the parsed `nginx -T` view and its watches.
//   Change (change.h)      the transaction: snapshot and journal
//                          (snapshot.h, journal.h) over ChangeFs, and the one
//                          apply tail (test, check, reload, verdict, then
//                          commit or restore) every writer ends with.
//   Nginx (this file)      composes them: the probe cache, the managed
//                          directory (confdir.h), the change lock, recovery
//                          and the hold that refuses changes while an undo is
//                          outstanding (recovery.cpp), the HTTP handlers
//                          (handlers.cpp).

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/api/route.h"
#include "agent/config.h"
#include "agent/nginx/change_fs.h"
#include "agent/nginx/change_stats.h"
#include "agent/nginx/confdir.h"
#include "agent/nginx/dump.h"
#include "agent/nginx/process.h"
#include "agent/nginx/view_cache.h"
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

class Change;      // change.h
class Snapshot;    // snapshot.h
struct FileState;  // snapshot.h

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

// Why changes are refused for now (see Nginx::changeHold).
struct ChangeHold {
  // "restore_pending": an undo failed and is retried before each change;
  // "journal_unreadable": the journal is of another release or damaged, and
  // stays until an operator moves it aside.
  std::string state;
  std::string error;
  std::chrono::system_clock::time_point since;
};

// nginx as this agent uses it: the cached probe, the configuration test, the
// reload and its verdict, the managed directory, and the change lock that
// every change of nginx's configuration holds (see Change).
class Nginx {
 public:
  // runner finds a configured bare name on PATH and runs every nginx command
  // (the probe, -t, -T, -V, -v, -s reload) through the host's Process; the
  // managed directory's detection and the dry run's candidate test use it
  // too. fs is the file system every Change writes through.
  Nginx(const Config& cfg, const HostPaths& paths, base::Runner& runner, ChangeFs& fs = systemFs());
  // With the process given (tests script it).
  Nginx(const Config& cfg, const HostPaths& paths, base::Runner& runner, Process& process,
        ChangeFs& fs);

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
  base::Result<void> test() REQUIRES(changeMu_);
  // Tells the running master to load the configuration (SIGHUP to the pid in
  // the pid file the configuration names; `nginx -s reload` when that file
  // cannot be read) and waits for its verdict (see Process::reload). The
  // verdict is this change's own when the generation server answered before
  // the signal: then only the value in its file on disk means applied.
  ReloadResult reload() REQUIRES(changeMu_);
  // A master runs whose verdict on a reload is this change's to read: the
  // pid file names a live nginx process, its complaints reach an error log
  // the agent reads reliably (see Process::master), and the generation
  // server answers. Such a master is a complete test of its own (it parses
  // the new configuration, keeps the old one when that fails and logs why),
  // so a change then skips nginx's separate test (see Change::apply).
  bool masterJudges();
  // Brings the view up to date with the files as they are now (legacy
  // version directories moved aside first, as test() does); see
  // ViewCache::update. Errors: those of test().
  base::Result<void> parse() REQUIRES(changeMu_);
  // The parsed `nginx -T` output, shared while none of the files it read
  // changed (see ViewCache::get). nullptr when there is no executable or
  // the run fails.
  std::shared_ptr<const DumpInfo> view();
  // The text of view(), shared with it (no copy); nullptr when there is
  // none.
  std::shared_ptr<const std::string> dump();

  // A compensating change after a committed one turned out not to work (a
  // check that runs after the change lock was released): puts the snapshot's
  // files back through a change of its own and applies it.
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
  // path, what path held before it (nullopt: absent; through a link, what
  // the link named); otherwise what path holds. Readers use it so that a
  // file under test is never shown as the one nginx serves. Errors: path
  // cannot be read.
  base::Result<std::optional<std::string>> readInForce(const std::string& path) EXCLUDES(stepMu_);
  // path did not exist before the change that runs now wrote it.
  bool addedByChangeInFlight(const std::string& path) EXCLUDES(stepMu_);
  // Where a running change keeps its journal.
  std::string journalPath() const;
  // The generation server's file in the managed directory; "" while that
  // directory is unknown.
  std::string generationPath() const;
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

  // The managed directory. Its detection, wherever it is asked for, runs
  // inside a change (the caller's own, or one of its own).
  ConfDir& confDir() { return confDir_; }
  const ConfDir& confDir() const { return confDir_; }

  // Counters of the changes made so far (see Change::countAs).
  ChangeStats& changeStats() { return changeStats_; }
  // Whether nginx's master runs, from what the agent already knows and
  // without running nginx: the pid file named by the last configuration
  // view, else the master the last reload signalled, else the last probe.
  // nullopt when none of these is known yet.
  std::optional<bool> masterRunning();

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
  // Removes the temporary files that writes cut short left in the
  // directories of states.
  void removeStrayTemps(const std::vector<FileState>& states);
  // Notes an undo that failed; its journal stays.
  void holdRestore(const base::Error& cause) EXCLUDES(holdMu_);
  void setHold(std::optional<ChangeHold> hold) EXCLUDES(holdMu_);
  void observe(std::string_view step) const {
    if (observer_) {
      observer_(step);
    }
  }
  // Runs fn inside a change: the one this thread holds, else one of its own.
  base::Result<std::string> inChange(const std::function<base::Result<std::string>()>& fn);

  // Where the master's pid file and log are, from the last view (a change
  // does not move them, and a fresh parse here would cost as much as the
  // reload itself) and nginx's build. Without a view, one is made when
  // fresh, else the hints hold what the build says.
  MasterHints hints(const std::string& exe, bool fresh);
  // The generation file as it is on disk, when the server answers now: the
  // value a reload then waits for.
  std::optional<Generation> generationToAwait();
  // The generation file with a fresh value, for a change to write; nullopt
  // while the managed directory is unknown or no port is free.
  std::optional<std::string> nextGeneration();

  const HostPaths paths_;
  base::Runner& runner_;
  std::unique_ptr<Process> ownProcess_;
  Process& process_;
  ChangeFs& fs_;
  ViewCache views_;
  ConfDir confDir_;

  // Guards the probe cache (taken before the view's lock); held for a whole
  // probe so that concurrent callers wait for one probe and share its
  // result.
  base::Mutex probeMu_;
  std::optional<std::chrono::steady_clock::time_point> probeAt_ GUARDED_BY(probeMu_);
  NginxProbe probe_ GUARDED_BY(probeMu_);
  std::pair<std::vector<Stamp>, std::string> version_ GUARDED_BY(probeMu_);

  // The change lock: held by every Change for its whole life. It guards the
  // files of nginx's configuration, which no annotation can name.
  base::Mutex changeMu_ ACQUIRED_BEFORE(stepMu_);
  // The thread whose Change holds changeMu_ (none: a default id).
  std::atomic<std::thread::id> changeOwner_{};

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
