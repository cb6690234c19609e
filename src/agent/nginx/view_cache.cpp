#include "agent/nginx/view_cache.h"

#include <fnmatch.h>
#include <glob.h>
#include <malloc.h>

#include <algorithm>
#include <unordered_map>

#include "base/file.h"
#include "base/text.h"

namespace agent::nginx {

// A view shared with its readers. A view is megabytes at 10,000 routes, in
// tens of thousands of small pieces freed in whichever worker thread's arena
// held them, and the last reader lets it go at any time (a handler that
// held the old view through a change, after the new one was kept): the free
// pages go back to the system then, rather than stay as the peak for good.
namespace {
std::shared_ptr<DumpInfo> sharedView(DumpInfo info) {
  return std::shared_ptr<DumpInfo>(new DumpInfo(std::move(info)), [](DumpInfo* d) {
    delete d;
    ::malloc_trim(0);
  });
}
}  // namespace

base::Result<void> ViewCache::refreshLocked(const std::string& exe) {
  base::RunResult r = process_.run({"-T"});
  if (!r.ok()) {
    view_.reset();
    return base::fail(base::Error::external(exe + ": " + r.cause() + ": " +
                                            std::string(base::trimSpace(r.output))));
  }
  keep(sharedView(parseDump(std::move(r.output))), exe);
  return {};
}

namespace {
std::vector<PathState> statesOf(const std::vector<const std::string*>& paths) {
  std::vector<PathState> out;
  out.reserve(paths.size());
  for (const std::string* p : paths) {
    out.push_back(stateOf(*p));
  }
  return out;
}
}  // namespace

std::vector<const std::string*> ViewCache::statPaths() const {
  std::vector<const std::string*> out;
  if (!view_) {
    return out;
  }
  const DumpInfo& v = *view_;
  out.reserve(v.files.size() + dirs_.size() + v.loadedFiles.size());
  // v.files and v.loadedFiles view the first of equal strings of v.parts, in
  // the same order: the strings themselves are wanted, for their c_str().
  size_t k = 0;
  for (const DumpFile& f : v.parts) {
    if (k < v.files.size() && f.path.data() == v.files[k].data()) {
      out.push_back(&f.path);
      ++k;
    }
  }
  for (const std::string& d : dirs_) {
    out.push_back(&d);
  }
  k = 0;
  for (const DumpFile& f : v.parts) {
    for (const std::string& p : f.facts.loadedFiles()) {
      if (k < v.loadedFiles.size() && p.data() == v.loadedFiles[k].data()) {
        out.push_back(&p);
        ++k;
      }
    }
  }
  return out;
}

void ViewCache::keep(std::shared_ptr<DumpInfo> info, const std::string& exe) {
  view_ = std::move(info);
  dirs_ = includeDirs(view_->includes);
  const std::vector<const std::string*> paths = statPaths();
  // Watched before they are stamped: a change in between shows as an event.
  // Without inotify every check stats every path (unchangedLocked()).
  unwatched_ = watch_.available() ? stampAll(watch_.watch(paths)) : std::vector<Stamp>{};
  states_ = statesOf(paths);
  exe_ = exe;
}

std::shared_ptr<DumpInfo> ViewCache::assembled(const std::vector<const std::string*>& paths,
                                               const std::vector<PathState>& now) {
  if (!view_ || view_->parts.empty() || now.size() != states_.size() ||
      paths.size() != now.size()) {
    return nullptr;
  }
  const DumpInfo& old = *view_;
  std::unordered_map<std::string_view, size_t> stamps;
  for (size_t i = 0; i < paths.size(); ++i) {
    stamps.emplace(*paths[i], i);
  }
  auto changed = [&](const std::string& path) {
    mu_.assertHeld();  // held by the caller, for the lambda too
    auto it = stamps.find(path);
    return it == stamps.end() || now[it->second] != states_[it->second];
  };
  // The files in nginx's reading order: those of the last view, each
  // include pattern whose directory changed matched again in place of the
  // files it matched before.
  std::vector<std::string> order;
  for (const DumpFile& f : old.parts) {
    order.push_back(f.path);
  }
  const std::vector<std::string> dirs = includeDirs(old.includes);
  for (const std::string& pattern : old.includes) {
    const std::string dir = base::pathDir(pattern);
    if (pattern.find_first_of("*?[") == std::string::npos || !changed(dir)) {
      continue;
    }
    size_t first = order.size(), last = 0;
    for (size_t i = 0; i < order.size(); ++i) {
      if (::fnmatch(pattern.c_str(), order[i].c_str(), FNM_PATHNAME | FNM_PERIOD) == 0) {
        first = std::min(first, i);
        last = i;
      }
    }
    if (first == order.size()) {
      // Where the include stands in its file is not known here.
      return nullptr;
    }
    for (size_t i = first; i <= last; ++i) {
      if (::fnmatch(pattern.c_str(), order[i].c_str(), FNM_PATHNAME | FNM_PERIOD) != 0) {
        return nullptr;
      }
    }
    glob_t g{};
    const int rc = ::glob(pattern.c_str(), 0, nullptr, &g);
    std::vector<std::string> now;
    if (rc == 0) {
      for (size_t i = 0; i < g.gl_pathc; ++i) {
        now.emplace_back(g.gl_pathv[i]);
      }
    }
    ::globfree(&g);
    if (rc != 0 && rc != GLOB_NOMATCH) {
      return nullptr;
    }
    order.erase(order.begin() + static_cast<std::ptrdiff_t>(first),
                order.begin() + static_cast<std::ptrdiff_t>(last) + 1);
    order.insert(order.begin() + static_cast<std::ptrdiff_t>(first), now.begin(), now.end());
  }
  std::unordered_map<std::string_view, const DumpFile*> known;
  for (const DumpFile& f : old.parts) {
    known.emplace(f.path, &f);
  }
  // Bodies read now live here until assembleDump has copied them.
  std::vector<std::string> read;
  read.reserve(order.size());
  std::vector<FileFacts> parsed;
  parsed.reserve(order.size());
  std::vector<DumpPart> parts;
  parts.reserve(order.size());
  for (const std::string& path : order) {
    auto it = known.find(path);
    if (it != known.end() && !changed(path)) {
      parts.push_back({path, old.body(*it->second), &it->second->facts});
      continue;
    }
    // A file that names other files would change the order itself.
    if (it != known.end() && !it->second->facts.includes().empty()) {
      return nullptr;
    }
    auto text = base::readFile(path);
    if (!text) {
      return nullptr;
    }
    read.push_back(std::move(*text));
    parsed.push_back(parseFileFacts(read.back()));
    if (!parsed.back().includes().empty()) {
      return nullptr;
    }
    parts.push_back({path, read.back(), &parsed.back()});
  }
  // Files that left the view and named others change the order too.
  for (const DumpFile& f : old.parts) {
    if (!f.facts.includes().empty() &&
        std::find(order.begin(), order.end(), f.path) == order.end()) {
      return nullptr;
    }
  }
  return sharedView(assembleDump(parts));
}

base::Result<void> ViewCache::update(const std::string& exe) {
  base::MutexLock lock(mu_);
  if (view_ && exe_ == exe) {
    // The events are read before the stat, as in unchangedLocked().
    if (watch_.available() && !watch_.eventsPending() && unchanged(unwatched_)) {
      return {};
    }
    // One stat of each path answers both whether anything changed and
    // what did.
    const std::vector<const std::string*> paths = statPaths();
    const std::vector<PathState> now = statesOf(paths);
    if (now == states_) {
      return {};
    }
    if (auto info = assembled(paths, now)) {
      keep(std::move(info), exe);
      return {};
    }
  }
  return refreshLocked(exe);
}

bool ViewCache::current(const std::string& exe) {
  base::MutexLock lock(mu_);
  return view_ && exe_ == exe && unchangedLocked();
}

bool ViewCache::unchangedLocked() {
  // The events are read before the stat, so a change after it shows as the
  // next event.
  if (watch_.eventsPending() || !watch_.available()) {
    const std::vector<const std::string*> paths = statPaths();
    if (paths.size() != states_.size()) {
      return false;
    }
    for (size_t i = 0; i < paths.size(); ++i) {
      if (stateOf(*paths[i]) != states_[i]) {
        return false;
      }
    }
    return true;
  }
  return unchanged(unwatched_);
}

std::shared_ptr<const DumpInfo> ViewCache::get(const std::string& exe) {
  if (exe.empty()) {
    return nullptr;
  }
  base::MutexLock lock(mu_);
  if (view_ && exe_ == exe && unchangedLocked()) {
    return view_;
  }
  if (!refreshLocked(exe)) {
    return nullptr;
  }
  return view_;
}

base::Result<void> ViewCache::refresh(const std::string& exe) {
  base::MutexLock lock(mu_);
  return refreshLocked(exe);
}

std::shared_ptr<const DumpInfo> ViewCache::last() {
  base::MutexLock lock(mu_);
  return view_;
}

std::optional<std::pair<std::shared_ptr<const DumpInfo>, std::optional<BuildPaths>>>
ViewCache::peek() {
  if (!mu_.try_lock()) {
    return std::nullopt;
  }
  std::pair<std::shared_ptr<const DumpInfo>, std::optional<BuildPaths>> out{view_, std::nullopt};
  if (build_) {
    out.second = build_->second;
  }
  mu_.unlock();
  return out;
}

BuildPaths ViewCache::buildPaths(const std::string& exe) {
  base::MutexLock lock(mu_);
  if (!build_ || build_->first != exe) {
    build_.emplace(exe, parseBuildPaths(process_.run({"-V"}).output));
  }
  return build_->second;
}

// Every process of before is gone, or is no worker, or is a worker that took
// the signal to stop (nginx renames it "worker process is shutting down" as it
}  // namespace agent::nginx
