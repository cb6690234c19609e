#include "agent/nginx/path_watch.h"

#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>

#include "base/text.h"

namespace agent::nginx {

namespace {

// What changes a stamp (identity, size, modification time) of an entry of
// the directory or of the directory itself. Opening, reading and closing
// are not among them: nginx reads these files on every reload.
constexpr uint32_t kEvents = IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                             IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                             IN_DONT_FOLLOW;

}  // namespace

PathWatch::PathWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

bool PathWatch::watchDir(const std::string& dir, std::vector<int>& wds) {
  // The kernel keeps one watch per directory: asked again, it answers with
  // the descriptor it has, and a directory made anew under the same path
  // gets a watch of its own.
  const int wd = ::inotify_add_watch(fd_.get(), dir.c_str(), kEvents);
  if (wd < 0) {
    return false;
  }
  wds.push_back(wd);
  return true;
}

std::vector<std::string> PathWatch::watch(const std::vector<std::string>& paths) {
  std::vector<const std::string*> refs;
  refs.reserve(paths.size());
  for (const std::string& p : paths) {
    refs.push_back(&p);
  }
  return watch(refs);
}

std::vector<std::string> PathWatch::watch(const std::vector<const std::string*>& paths) {
  if (!fd_.valid()) {
    std::vector<std::string> all;
    all.reserve(paths.size());
    for (const std::string* p : paths) {
      all.push_back(*p);
    }
    return all;
  }
  std::vector<int> needed;
  // Directories already found to be watchable (true) or not (false).
  std::unordered_map<std::string, bool> dirs;
  auto cover = [&](const std::string& dir) {
    auto [it, fresh] = dirs.emplace(dir, false);
    if (fresh) {
      // A directory reached through a link would miss the link's change:
      // IN_DONT_FOLLOW refuses it.
      it->second = watchDir(dir, needed);
    }
    return it->second;
  };
  std::vector<std::string> uncovered;
  for (const std::string* path : paths) {
    const std::string& p = *path;
    struct stat st;
    bool covered = !p.empty() && p[0] == '/' && cover(base::pathDir(p));
    if (covered && ::lstat(p.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) {
        covered = false;
      } else if (S_ISDIR(st.st_mode)) {
        covered = cover(base::pathDir(p + "/x"));
      }
    }
    if (!covered) {
      uncovered.push_back(p);
    }
  }
  std::sort(needed.begin(), needed.end());
  needed.erase(std::unique(needed.begin(), needed.end()), needed.end());
  for (int wd : wds_) {
    if (!std::binary_search(needed.begin(), needed.end(), wd)) {
      ::inotify_rm_watch(fd_.get(), wd);
    }
  }
  wds_ = std::move(needed);
  (void)eventsPending();
  return uncovered;
}

bool PathWatch::eventsPending() {
  if (!fd_.valid()) {
    return false;
  }
  bool any = false;
  alignas(inotify_event) char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n > 0) {
      any = true;
      // A watch the kernel dropped (its directory went) is watched again by
      // the next watch().
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if ((e->mask & IN_IGNORED) != 0) {
          std::erase(wds_, e->wd);
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    return any;
  }
}

}  // namespace agent::nginx
