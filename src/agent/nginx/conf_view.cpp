/*
 * Answers nginx include lookups against a candidate configuration without writing it. The managed
 * directory is matched by device and inode; its entries replace or remove what is on disk, and its
 * legacy version directories vanish. expand runs glob(3) with GLOB_ALTDIRFUNC and routes directory
 * and status calls through the view in tActive, so globOpendir, statPath and read share the same
 * overlay rules for the managed directory.
 */
#include "agent/nginx/conf_view.h"

#include <glob.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/file.h"
#include "base/text.h"

namespace agent::nginx {

namespace {

constexpr std::string_view kVersionsSuffix = ".versions";

// A directory listing handed to glob(3): entries read at once, so the
// managed directory's can be changed before glob sees them.
struct Listing {
  std::vector<dirent> entries;
  size_t next = 0;
};

// glob(3)'s callbacks take no context of their own: expand() names the view
// for the duration of its call, on its own thread.
thread_local const ConfView* tActive = nullptr;

}  // namespace

base::Result<ConfView> ConfView::open(const std::string& managedDir, Entries entries,
                                      const std::vector<std::string>& hidden) {
  auto managed = idOf(managedDir.c_str());
  if (!managed) {
    return base::fail(base::errnoError("stat", managedDir, errno));
  }
  std::vector<Id> ids;
  // A hidden path that cannot be stat'ed yields no identity, but read still matches it by its path
  // string.
  for (const std::string& p : hidden) {
    if (auto id = idOf(p.c_str())) {
      ids.push_back(*id);
    }
  }
  return ConfView(managedDir, *managed, std::move(entries), std::move(ids), hidden);
}

std::optional<ConfView::Id> ConfView::idOf(const char* path) {
  struct stat st;
  if (::stat(path, &st) != 0) {
    return std::nullopt;
  }
  return Id{st.st_dev, st.st_ino};
}

std::optional<std::string> ConfView::managedName(std::string_view path) const {
  // Trailing slashes are dropped but a lone "/" is kept; a path with no slash, such as a relative
  // name, is never managed.
  while (path.size() > 1 && path.back() == '/') {
    path.remove_suffix(1);
  }
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string name(path.substr(slash + 1));
  if (name.empty() || name == "." || name == "..") {
    return std::nullopt;
  }
  const std::string parent(slash == 0 ? std::string_view("/") : path.substr(0, slash));
  // Comparing identities rather than spellings lets any path reaching the managed directory match;
  // a parent that cannot be stat'ed gives nullopt, which never equals managed_.
  if (idOf(parent.c_str()) != managed_) {
    return std::nullopt;
  }
  return name;
}

bool ConfView::legacyVersionDir(const std::string& name) const {
  // "route.conf.versions" qualifies only if it is a real directory (lstat, so not a symlink to
  // one); ".route.conf.versions" never does.
  if (!base::endsWith(name, kVersionsSuffix) || base::startsWith(name, ".")) {
    return false;
  }
  struct stat st;
  return ::lstat(base::pathJoin(managedDir_, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

base::Result<std::vector<std::string>> ConfView::expand(const std::string& pattern) const {
  if (pattern.find_first_of("*?[") == std::string::npos) {
    return std::vector<std::string>{pattern};
  }
  glob_t g{};
  g.gl_opendir = &ConfView::globOpendir;
  g.gl_readdir = &ConfView::globReaddir;
  g.gl_closedir = &ConfView::globClosedir;
  g.gl_stat = &ConfView::globStat;
  g.gl_lstat = &ConfView::globLstat;
  // The previous view is put back after the call, so a nested expand on the same thread still
  // finds its own view.
  const ConfView* before = std::exchange(tActive, this);
  const int rc = ::glob(pattern.c_str(), GLOB_ALTDIRFUNC, nullptr, &g);
  tActive = before;
  std::vector<std::string> out;
  if (rc == 0) {
    out.assign(g.gl_pathv, g.gl_pathv + g.gl_pathc);
  }
  ::globfree(&g);
  if (rc != 0 && rc != GLOB_NOMATCH) {
    return base::fail(base::Error::external("glob " + pattern + ": failed (" +
                                            (rc == GLOB_NOSPACE ? "out of memory" : "read error") +
                                            ")"));
  }
  return out;
}

base::Result<ConfView::Found> ConfView::read(const std::string& path) const {
  if (auto name = managedName(path)) {
    // The overlay comes before the disk: an entry with content reads as that file even where none
    // exists, and a removed entry reads as absent.
    if (auto it = entries_.find(*name); it != entries_.end()) {
      return it->second ? Found{Found::kFile, *it->second} : Found{};
    }
    if (legacyVersionDir(*name)) {
      return Found{};
    }
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      return Found{};
    }
    return base::fail(base::errnoError("stat", path, errno));
  }
  // A hidden file reads as an empty file, whatever it is on disk, since this check comes before
  // the directory case.
  if (std::ranges::find(hidden_, Id{st.st_dev, st.st_ino}) != hidden_.end() ||
      std::ranges::find(hiddenPaths_, path) != hiddenPaths_.end()) {
    return Found{Found::kFile, ""};
  }
  if (S_ISDIR(st.st_mode)) {
    return Found{Found::kDirectory, ""};
  }
  if (!S_ISREG(st.st_mode)) {
    return base::fail(base::Error::invalid(path + ": not a regular file"));
  }
  auto content = base::readFile(path);
  if (!content) {
    return base::fail(content.error());
  }
  return Found{Found::kFile, std::move(*content)};
}

void* ConfView::globOpendir(const char* path) {
  const ConfView& view = *tActive;
  DIR* dir = ::opendir(path);
  if (dir == nullptr) {
    return nullptr;
  }
  const bool managed = idOf(path) == view.managed_;
  // The whole listing is read now; the Listing pointer is the handle glob passes to globReaddir
  // and to globClosedir, which deletes it.
  auto* listing = new Listing;
  while (const dirent* e = ::readdir(dir)) {
    // Real entries shadowed by the overlay, removed ones included, are dropped; those with content
    // are appended below.
    if (managed && (view.entries_.contains(e->d_name) || view.legacyVersionDir(e->d_name))) {
      continue;
    }
    listing->entries.push_back(*e);
  }
  ::closedir(dir);
  if (managed) {
    for (const auto& [name, content] : view.entries_) {
      // Names that leave no room in d_name for the terminating NUL are left out.
      if (!content || name.size() >= sizeof(dirent::d_name)) {
        continue;
      }
      dirent e{};
      e.d_ino = 1;  // glob(3) passes over entries numbered 0
      e.d_type = DT_REG;
      std::memcpy(e.d_name, name.c_str(), name.size() + 1);
      listing->entries.push_back(e);
    }
  }
  return listing;
}

struct dirent* ConfView::globReaddir(void* dir) {
  auto* listing = static_cast<Listing*>(dir);
  if (listing->next >= listing->entries.size()) {
    return nullptr;
  }
  return &listing->entries[listing->next++];
}

void ConfView::globClosedir(void* dir) { delete static_cast<Listing*>(dir); }

int ConfView::globStat(const char* path, struct stat* st) {
  return tActive->statPath(path, st, true);
}

int ConfView::globLstat(const char* path, struct stat* st) {
  return tActive->statPath(path, st, false);
}

int ConfView::statPath(const char* path, struct stat* st, bool follow) const {
  if (auto name = managedName(path)) {
    if (auto it = entries_.find(*name); it != entries_.end()) {
      if (!it->second) {
        errno = ENOENT;
        return -1;
      }
      *st = {};
      // An entry with content becomes a synthetic regular file whose size is its content's; other
      // fields stay zero.
      st->st_mode = S_IFREG | 0640;
      st->st_nlink = 1;
      st->st_size = static_cast<off_t>(it->second->size());
      return 0;
    }
    if (legacyVersionDir(*name)) {
      errno = ENOENT;
      return -1;
    }
  }
  return follow ? ::stat(path, st) : ::lstat(path, st);
}

}  // namespace agent::nginx
