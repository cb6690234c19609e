#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/nginx/dump.h"
#include "agent/nginx/path_watch.h"
#include "agent/nginx/process.h"
#include "base/error.h"
#include "base/mutex.h"

namespace agent::nginx {

// The parsed `nginx -T` view of the configuration and the watches that say
// when it no longer holds. One lock guards it (a leaf lock), held for a
// whole refresh so that concurrent readers share one nginx run.
class ViewCache {
 public:
  // process runs `nginx -T` and `nginx -V`.
  explicit ViewCache(Process& process) : process_(process) {}

  ViewCache(const ViewCache&) = delete;
  ViewCache& operator=(const ViewCache&) = delete;

  // Runs `nginx -T` (which tests exactly as -t does) and keeps its output as
  // the view; a failed run drops the view. Errors: "exe: cause: nginx's
  // output".
  base::Result<void> refresh(const std::string& exe) EXCLUDES(mu_);
  // Brings the view up to date with the files as they are now. Where the
  // last view holds and only files without include directives changed, were
  // added to or left the directories of its include patterns, it reads just
  // those files and assembles the view itself (DumpInfo::assembled: no nginx
  // run, so nothing is tested); otherwise it runs refresh(). Errors: those of
  // refresh().
  base::Result<void> update(const std::string& exe) EXCLUDES(mu_);
  // The view of exe, shared while none of the files it read and none of the
  // directories its include patterns list has changed (inotify watches on
  // their directories say when to check by stat; see PathWatch); refreshed
  // by a new run otherwise. nullptr when the run fails.
  std::shared_ptr<const DumpInfo> get(const std::string& exe) EXCLUDES(mu_);
  // The view came from exe and none of its files changed since.
  bool current(const std::string& exe) EXCLUDES(mu_);
  // The last view as it is, however old; nullptr when there is none.
  std::shared_ptr<const DumpInfo> last() EXCLUDES(mu_);
  // The last view and build paths, when no refresh holds the lock now
  // (nullopt otherwise): for answers that must not wait for nginx.
  std::optional<std::pair<std::shared_ptr<const DumpInfo>, std::optional<BuildPaths>>> peek()
      EXCLUDES(mu_);
  // The paths compiled into exe (`exe -V`), asked once per executable.
  BuildPaths buildPaths(const std::string& exe) EXCLUDES(mu_);

 private:
  base::Result<void> refreshLocked(const std::string& exe) REQUIRES(mu_);
  // Keeps info as the view, with the stamps of what it read.
  void keep(std::shared_ptr<DumpInfo> info, const std::string& exe) REQUIRES(mu_);
  // The paths whose state decides whether the view holds, in the order of
  // states_: its files, the directories of its include patterns and the
  // files it loads. They point into view_ and dirs_.
  std::vector<const std::string*> statPaths() const REQUIRES(mu_);
  // The view assembled from view_ and the files that changed since it was
  // taken (now: the states of statPaths() as they are now); nullptr when that
  // cannot be done without nginx (see update()).
  std::shared_ptr<DumpInfo> assembled(const std::vector<const std::string*>& paths,
                                      const std::vector<PathState>& now) REQUIRES(mu_);
  // None of the files the view read changed since: free while the watches
  // on them saw no event, else a stat of each.
  bool unchangedLocked() REQUIRES(mu_);

  Process& process_;
  base::Mutex mu_;
  std::shared_ptr<const DumpInfo> view_ GUARDED_BY(mu_);
  // The directories of the view's include patterns, and the state of each
  // path of statPaths() when the view was kept: at 10,000 routes the paths are
  // tens of thousands, held once by the view rather than copied here.
  std::vector<std::string> dirs_ GUARDED_BY(mu_);
  std::vector<PathState> states_ GUARDED_BY(mu_);
  // Watches on what the view read, and the stamps of the paths they do not
  // cover.
  PathWatch watch_ GUARDED_BY(mu_);
  std::vector<Stamp> unwatched_ GUARDED_BY(mu_);
  std::string exe_ GUARDED_BY(mu_);
  std::optional<std::pair<std::string, BuildPaths>> build_ GUARDED_BY(mu_);
};

}  // namespace agent::nginx
