#pragma once

#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace agent::nginx {

// Tells cheaply whether a set of paths may have changed: inotify watches on
// the directories that hold them (and on the directories among them, whose
// entries count too), so that "nothing changed" costs one read that finds
// no event rather than a stat of every path. A path no watch can answer for
// (a symbolic link, or one in a directory that is a link, missing or cannot
// be watched) is left to the caller's own stat. Not thread-safe.
class PathWatch {
 public:
  PathWatch();

  PathWatch(const PathWatch&) = delete;
  PathWatch& operator=(const PathWatch&) = delete;

  // Watches what paths need, dropping the watches no longer needed, and
  // forgets every event so far. Returns the paths the watches do not cover,
  // in the order given; every path when inotify is unavailable.
  std::vector<std::string> watch(const std::vector<std::string>& paths);
  // The same for paths kept elsewhere (each pointer valid for the call).
  std::vector<std::string> watch(const std::vector<const std::string*>& paths);
  // Whether an event arrived since the last watch() or quiet(): then any
  // path may have changed. Reads the pending events, so a true answer is
  // given once. Always false before the first watch() and when inotify is
  // unavailable (watch() then covers nothing).
  bool eventsPending();
  // Whether watch() can cover anything.
  bool available() const { return fd_.valid(); }

 private:
  // Watches dir and adds its descriptor to wds; false when it cannot be
  // watched.
  bool watchDir(const std::string& dir, std::vector<int>& wds);

  base::UniqueFd fd_;
  // The descriptors of the watches in use, sorted: at 10,000 routes with
  // TLS there are thousands of certificate directories, whose paths the
  // kernel keeps, not this.
  std::vector<int> wds_;
};

}  // namespace agent::nginx
