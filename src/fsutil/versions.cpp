/*
 * Keeps earlier copies of a file in a hidden sibling directory, one file per version, named by a
 * fixed-width UTC millisecond stamp, a four-digit random hex suffix and the file's extension, so
 * descending name order is newest first. Every public entry point that reads the store first runs
 * MigrateLegacyVersions to fold an older unhidden P.versions directory into the hidden one.
 * BackupVersioned reads the live file, asks planVersion whether the newest version already holds
 * those bytes and which old versions fall beyond keep, writes the new version atomically and only
 * then unlinks the planned paths. Hidden files named after a version are its companions and are
 * pruned with it.
 */
#include "fsutil/versions.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "base/crypto.h"
#include "base/file.h"
#include "base/text.h"
#include "fsutil/atomic_write.h"
#include "fsutil/mkdir.h"

namespace fsutil {

namespace {

constexpr unsigned kDirMode = kVersionDirMode;
constexpr unsigned kVersionMode = kVersionFileMode;

// Hidden entries and subdirectories are never versions.
bool countsAsVersion(const base::DirEntry& e) { return !e.isDir && !base::startsWith(e.name, "."); }

// Rejects every name that could resolve outside the version directory: empty, the two dot entries,
// or anything holding a forward or back slash. Hidden names pass.
bool validVersionName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos;
}

}  // namespace

std::string VersionsDir(const std::string& path) {
  return base::pathJoin(base::pathDir(path), "." + std::string(base::pathBase(path)) + ".versions");
}

base::Result<void> MigrateLegacyVersions(const std::string& path) {
  // A hidden name is never a legacy directory: it may be the current version
  // directory of another file.
  if (base::startsWith(base::pathBase(path), ".")) {
    return {};
  }
  const std::string legacy = path + ".versions";
  struct stat st;
  if (::stat(legacy.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return {};
  }
  const std::string target = VersionsDir(path);
  // Only a target that is certainly absent gets the single rename, which moves the whole tree,
  // subdirectories included; any other stat failure, or a failed rename, falls through to the
  // entry-by-entry merge.
  if (::stat(target.c_str(), &st) != 0 && errno == ENOENT) {
    if (auto r = MkdirAll(base::pathDir(target), kDirMode); !r) {
      return r;
    }
    if (::rename(legacy.c_str(), target.c_str()) == 0) {
      return {};
    }
  }
  if (auto r = MkdirAll(target, kDirMode); !r) {
    return r;
  }
  auto entries = base::listDir(legacy);
  if (!entries) {
    return base::fail(entries.error());
  }
  // A name that exists on both sides stays in the legacy directory, so no
  // version is overwritten; the removal below then reports the clash.
  for (const base::DirEntry& e : *entries) {
    std::string src = base::pathJoin(legacy, e.name);
    std::string dst = base::pathJoin(target, e.name);
    // lstat, so a dangling symlink at the destination also counts as taken.
    if (::lstat(dst.c_str(), &st) == 0) {
      continue;
    }
    if (::rename(src.c_str(), dst.c_str()) != 0) {
      return base::fail(base::errnoError("rename", src + " " + dst, errno));
    }
  }
  if (::rmdir(legacy.c_str()) != 0) {
    return base::fail(base::errnoError("remove", legacy, errno));
  }
  return {};
}

base::Result<std::string> BackupVersioned(const std::string& path, int keep) {
  if (auto r = MigrateLegacyVersions(path); !r) {
    return base::fail(r.error());
  }
  auto current = base::readFile(path);
  if (!current) {
    // A missing live file is not an error: there is nothing to save, and the empty string tells
    // the caller no version was made.
    if (current.error().isNotFound()) {
      return std::string();
    }
    return base::fail(current.error());
  }
  auto plan = planVersion(path, *current, keep);
  if (!plan) {
    return base::fail(plan.error());
  }
  // Dedupe hit: the newest version already equals the live bytes, so nothing is written or pruned
  // and its path is returned.
  if (!plan->write) {
    return plan->path;
  }
  if (auto r = MkdirAll(VersionsDir(path), kDirMode); !r) {
    return base::fail(r.error());
  }
  // Written before anything is unlinked, so a failed write leaves every existing version in place.
  if (auto r = WriteFileAtomic(plan->path, *current, kVersionMode); !r) {
    return base::fail(r.error());
  }
  // Pruning failures are ignored, as pruneVersions ignores them.
  for (const std::string& p : plan->prune) {
    ::unlink(p.c_str());
  }
  return plan->path;
}

base::Result<VersionPlan> planVersion(const std::string& path, std::string_view content, int keep,
                                      bool dedupe) {
  auto list = ListVersions(path);
  if (!list) {
    return base::fail(list.error());
  }
  const std::string dir = VersionsDir(path);
  VersionPlan plan;
  if (dedupe && !list->empty()) {
    // ListVersions also migrates and returns names newest first, so front() is the newest.
    const std::string& newest = list->front().Name;
    if (auto old = ReadVersion(path, newest); old && *old == content) {
      plan.path = base::pathJoin(dir, newest);
      return plan;
    }
  }
  // Example name: 20250314T093015.123-9f3a.conf. The fixed-width stamp makes string order follow
  // time order; the suffix keeps two versions of the same millisecond apart, though their order is
  // then arbitrary.
  const std::string name = versionStamp(std::chrono::system_clock::now()) + "-" + randSuffix() +
                           std::string(pathExt(path));
  plan.path = base::pathJoin(dir, name);
  plan.write = true;
  std::vector<std::string> names{name};
  for (const VersionEntry& v : *list) {
    names.push_back(v.Name);
  }
  // The new name joins the existing ones before sorting, so with keep 10 and ten versions on disk
  // the eleven names leave one to prune, the oldest, at index 10.
  std::sort(names.begin(), names.end(), std::greater<>());
  auto entries = base::listDir(dir);
  // keep at or below zero plans no pruning at all; the max only guards the cast.
  for (size_t i = static_cast<size_t>(std::max(keep, 0)); keep > 0 && i < names.size(); ++i) {
    plan.prune.push_back(base::pathJoin(dir, names[i]));
    const std::string companion = "." + names[i] + ".";
    // A failed listing only drops companions from the plan; the versions themselves are still
    // pruned.
    for (const base::DirEntry& e : entries ? *entries : std::vector<base::DirEntry>{}) {
      if (!e.isDir && base::startsWith(e.name, companion)) {
        plan.prune.push_back(base::pathJoin(dir, e.name));
      }
    }
  }
  return plan;
}

base::Result<std::vector<VersionEntry>> ListVersions(const std::string& path) {
  if (auto r = MigrateLegacyVersions(path); !r) {
    return base::fail(r.error());
  }
  const std::string dir = VersionsDir(path);
  auto entries = base::listDir(dir);
  if (!entries) {
    // No version directory yet means no versions, not an error.
    if (entries.error().isNotFound()) {
      return std::vector<VersionEntry>{};
    }
    return base::fail(entries.error());
  }
  std::vector<VersionEntry> out;
  for (const base::DirEntry& e : *entries) {
    if (!countsAsVersion(e)) {
      continue;
    }
    struct stat st;
    if (::lstat(base::pathJoin(dir, e.name).c_str(), &st) != 0) {
      continue;  // vanished since the listing
    }
    out.push_back({e.name, static_cast<int64_t>(st.st_size),
                   base::fromTimespec(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)});
  }
  // Order is by name alone; CreatedAt comes from the modification time and plays no part.
  std::sort(out.begin(), out.end(),
            [](const VersionEntry& a, const VersionEntry& b) { return a.Name > b.Name; });
  return out;
}

base::Result<std::string> ReadVersion(const std::string& path, const std::string& name) {
  // The name is checked before migration, so a bad name fails without touching the disk.
  if (!validVersionName(name)) {
    return base::fail(base::Error::invalid("版本名无效"));
  }
  if (auto r = MigrateLegacyVersions(path); !r) {
    return base::fail(r.error());
  }
  auto content = base::readFile(base::pathJoin(VersionsDir(path), name));
  // Only not-found is rewritten into the version error; other read errors return unchanged.
  if (!content && content.error().isNotFound()) {
    return base::fail(base::Error::notFound("版本不存在"));
  }
  return content;
}

void pruneVersions(const std::string& dir, int keep) {
  auto entries = base::listDir(dir);
  // Nothing can be pruned without a listing; this failure is dropped like the unlink failures
  // below.
  if (!entries) {
    return;
  }
  std::vector<std::string> names;
  for (const base::DirEntry& e : *entries) {
    if (countsAsVersion(e)) {
      names.push_back(e.name);
    }
  }
  std::sort(names.begin(), names.end(), std::greater<>());
  // Unlike planVersion, keep at or below zero here removes every version.
  for (size_t i = static_cast<size_t>(std::max(keep, 0)); i < names.size(); ++i) {
    ::unlink(base::pathJoin(dir, names[i]).c_str());
    // The version's hidden companions go with it.
    const std::string companion = "." + names[i] + ".";
    for (const base::DirEntry& e : *entries) {
      if (!e.isDir && base::startsWith(e.name, companion)) {
        ::unlink(base::pathJoin(dir, e.name).c_str());
      }
    }
  }
}

std::string CompanionPath(const std::string& versionPath, std::string_view tag) {
  return base::pathJoin(base::pathDir(versionPath),
                        "." + std::string(base::pathBase(versionPath)) + "." + std::string(tag));
}

// Two random bytes give the four hex digits.
std::string randSuffix() { return base::hexLower(base::randomBytes(2)); }

std::string versionStamp(base::SysTime t) {
  // Flooring to milliseconds then to seconds truncates: 1741944615 s plus 123999999 ns gives
  // fraction 123, never 124.
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
  auto secs = std::chrono::floor<std::chrono::seconds>(ms);
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  struct tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>((ms - secs).count()));
  return buf;
}

std::string_view pathExt(std::string_view path) {
  // Scans backward and stops at the last slash, so a dot in a directory such as conf.d never
  // counts, while /srv/.hidden yields .hidden.
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/') {
      break;
    }
    if (c == '.') {
      return path.substr(i - 1);
    }
  }
  return {};
}

}  // namespace fsutil
