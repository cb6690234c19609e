/*
 * Every call first goes through enter, which numbers it, logs it and decides whether it fails with
 * the chosen errno or runs; once crashed_ is set, each call fails with EIO and never reaches the
 * real file system. When a call that changes the disk succeeds, its wrapper records which files
 * and directories now hold changes a power cut could still take back, and syncFile and syncDir
 * strike those off again. enter also judges every changing call against the watched journal and
 * records a violation when the journal was not yet flushed. The positions given to failAt and
 * crashAfter are compared with the running count, which only reset zeroes.
 */
#include "support/fault_fs.h"

#include <cerrno>

#include "base/text.h"

namespace support {

using agent::nginx::FsStat;

// failed_ is zeroed so the new window has its full count of failures, even when an earlier window
// had used some.
void FaultFs::failAt(size_t first, int err, size_t count, bool spaceOnly) {
  failFirst_ = first;
  failErr_ = err;
  failCount_ = count;
  failed_ = 0;
  failSpaceOnly_ = spaceOnly;
}

// enter compares this with each call's number; the call with that number still runs and is logged,
// and crashed_ is set after it.
void FaultFs::crashAfter(size_t n) { crashAfter_ = n; }

// failErr_ and failSpaceOnly_ keep their values, but with failCount_ at 0 no call can fail with
// them; journal_ and violations_ also stay.
void FaultFs::reset() {
  calls_ = 0;
  failFirst_ = std::numeric_limits<size_t>::max();
  failCount_ = 0;
  failed_ = 0;
  crashAfter_ = std::numeric_limits<size_t>::max();
  crashed_ = false;
  log_.clear();
}

// The crash check comes first, so calls after a crash get no number, are logged as coming after
// the crash, and always answer EIO rather than failErr_. Example: failAt(3, ENOSPC, 2, true) lets
// a kChange call numbered 3 run, then fails the next two kSpace calls, for instance those numbered
// 4 and 6. The count is of failures, not of numbers.
int FaultFs::enter(const std::string& what, Needs needs) {
  if (crashed_) {
    log_.push_back(what + " -> after the crash");
    return EIO;
  }
  const bool mutating = needs != Needs::kNothing;
  // Post-increment, so the first call after reset is numbered 0.
  const size_t n = calls_++;
  // A failing call still uses up a number and returns before the crash check, so a crashAfter
  // aimed at a failed call's number never fires.
  if (n >= failFirst_ && failed_ < failCount_ && (needs == Needs::kSpace || !failSpaceOnly_)) {
    ++failed_;
    log_.push_back(what + " -> errno " + std::to_string(failErr_));
    return failErr_;
  }
  log_.push_back(what);
  // This check comes after the call is logged and returns 0, so the crashing call is carried out
  // by its wrapper, and only the calls after it are cut off.
  if (n == crashAfter_) {
    // The call itself runs; nothing after it does.
    crashed_ = true;
  }
  // Flushing the journal's directory is what puts the journal on disk.
  if (mutating && !journal_.empty() && what.find(journal_) == std::string::npos &&
      what != "syncdir " + base::pathDir(journal_) &&
      (unsyncedFiles_.contains(journal_) || unsyncedDirs_.contains(base::pathDir(journal_)))) {
    // Calls whose text holds the journal path (its writes and flushes) are skipped, and so is the
    // flush of its directory. The journal counts as not on disk while either its bytes or its
    // directory's entries are pending. Example: after "create /t/j", both /t/j and /t are pending,
    // so a rename under /t/a that comes before "syncfile /t/j" and "syncdir /t" is recorded here.
    violations_.push_back(what + " while the journal was not on disk");
  }
  return 0;
}

void FaultFs::touchedFile(const std::string& path) { unsyncedFiles_.insert(path); }

void FaultFs::touchedDir(const std::string& dir) { unsyncedDirs_.insert(dir); }

base::Result<FsStat> FaultFs::lstat(const std::string& path) {
  // Reads pass kNothing, so a spaceOnly window lets them through and they are never judged against
  // the journal.
  if (int e = enter("lstat " + path, Needs::kNothing)) {
    return base::fail(base::errnoError("lstat", path, e));
  }
  return real_.lstat(path);
}

base::Result<std::string> FaultFs::read(const std::string& path) {
  if (int e = enter("read " + path, Needs::kNothing)) {
    return base::fail(base::errnoError("read", path, e));
  }
  return real_.read(path);
}

base::Result<std::string> FaultFs::readLink(const std::string& path) {
  if (int e = enter("readlink " + path, Needs::kNothing)) {
    return base::fail(base::errnoError("readlink", path, e));
  }
  return real_.readLink(path);
}

base::Result<std::vector<std::string>> FaultFs::list(const std::string& dir) {
  if (int e = enter("list " + dir, Needs::kNothing)) {
    // The failure is reported as an "open" of the directory.
    return base::fail(base::errnoError("open", dir, e));
  }
  return real_.list(dir);
}

base::Result<void> FaultFs::create(const std::string& path, std::string_view bytes) {
  // create needs space. On success the file's bytes and its entry in the parent directory are both
  // pending.
  if (int e = enter("create " + path, Needs::kSpace)) {
    return base::fail(base::errnoError("open", path, e));
  }
  auto r = real_.create(path, bytes);
  if (r) {
    touchedFile(path);
    touchedDir(base::pathDir(path));
  }
  return r;
}

base::Result<void> FaultFs::append(const std::string& path, std::string_view bytes) {
  if (int e = enter("append " + path, Needs::kSpace)) {
    return base::fail(base::errnoError("write", path, e));
  }
  // The lstat before the write tells whether append makes a new file, since only then does the
  // directory gain an entry. If that lstat fails, the directory is not marked.
  auto before = real_.lstat(path);
  auto r = real_.append(path, bytes);
  if (r) {
    touchedFile(path);
    if (before && before->kind == FsStat::Kind::kAbsent) {
      touchedDir(base::pathDir(path));
    }
  }
  return r;
}

base::Result<void> FaultFs::truncate(const std::string& path, int64_t size) {
  // truncate is kChange, so a spaceOnly window lets it through. It changes only the file's bytes,
  // so no directory is marked.
  if (int e = enter("truncate " + path, Needs::kChange)) {
    return base::fail(base::errnoError("truncate", path, e));
  }
  auto r = real_.truncate(path, size);
  if (r) {
    touchedFile(path);
  }
  return r;
}

base::Result<void> FaultFs::syncFile(const std::string& path) {
  // syncFile counts as needing space, so a spaceOnly window can fail it; a failed flush leaves the
  // file pending.
  if (int e = enter("syncfile " + path, Needs::kSpace)) {
    return base::fail(base::errnoError("sync", path, e));
  }
  auto r = real_.syncFile(path);
  if (r) {
    unsyncedFiles_.erase(path);
  }
  return r;
}

base::Result<void> FaultFs::syncDir(const std::string& dir) {
  if (int e = enter("syncdir " + dir, Needs::kChange)) {
    return base::fail(base::errnoError("sync", dir, e));
  }
  auto r = real_.syncDir(dir);
  if (r) {
    // Only this directory's entries are cleared; the files in it stay pending until each has its
    // own syncFile.
    unsyncedDirs_.erase(dir);
  }
  return r;
}

base::Result<void> FaultFs::rename(const std::string& from, const std::string& to) {
  if (int e = enter("rename " + from + " " + to, Needs::kChange)) {
    return base::fail(base::errnoError("rename", from + " " + to, e));
  }
  auto r = real_.rename(from, to);
  // Both parents gain or lose an entry. Whatever was pending for the replaced target is dropped,
  // and from's pending mark moves to to only when from had one. Example: after create /d/a.tmp
  // then rename to /d/a, /d/a is pending and /d/a.tmp is gone from the set.
  if (r) {
    touchedDir(base::pathDir(from));
    touchedDir(base::pathDir(to));
    unsyncedFiles_.erase(to);
    if (unsyncedFiles_.erase(from) != 0) {
      unsyncedFiles_.insert(to);
    }
  }
  return r;
}

base::Result<void> FaultFs::unlink(const std::string& path) {
  if (int e = enter("unlink " + path, Needs::kChange)) {
    return base::fail(base::errnoError("remove", path, e));
  }
  auto r = real_.unlink(path);
  // The file no longer exists, so its own pending mark goes, but the parent's removed entry is now
  // pending.
  if (r) {
    touchedDir(base::pathDir(path));
    unsyncedFiles_.erase(path);
  }
  return r;
}

base::Result<void> FaultFs::rmdir(const std::string& path) {
  if (int e = enter("rmdir " + path, Needs::kChange)) {
    return base::fail(base::errnoError("remove", path, e));
  }
  auto r = real_.rmdir(path);
  if (r) {
    // The directory's own pending mark is dropped along with it; the parent becomes pending.
    touchedDir(base::pathDir(path));
    unsyncedDirs_.erase(path);
  }
  return r;
}

base::Result<void> FaultFs::mkdir(const std::string& dir, mode_t mode) {
  if (int e = enter("mkdir " + dir, Needs::kSpace)) {
    return base::fail(base::errnoError("mkdir", dir, e));
  }
  auto r = real_.mkdir(dir, mode);
  if (r) {
    // Only the parent gains an entry; the new directory itself is not marked until something is
    // created in it.
    touchedDir(base::pathDir(dir));
  }
  return r;
}

// A change of a file's metadata needs a flush of the file; of a directory's,
// a flush of the directory. A link's goes with the rename that places it.
void FaultFs::touchedMetadata(const std::string& path) {
  // lstat runs after the change, on the real file system; when it fails, or for a link, nothing is
  // marked.
  auto st = real_.lstat(path);
  if (st && st->kind == FsStat::Kind::kDir) {
    touchedDir(path);
  } else if (st && st->kind == FsStat::Kind::kFile) {
    touchedFile(path);
  }
}

base::Result<void> FaultFs::chmod(const std::string& path, mode_t mode) {
  if (int e = enter("chmod " + path, Needs::kChange)) {
    return base::fail(base::errnoError("chmod", path, e));
  }
  auto r = real_.chmod(path, mode);
  if (r) {
    touchedMetadata(path);
  }
  return r;
}

base::Result<void> FaultFs::chown(const std::string& path, uid_t uid, gid_t gid) {
  if (int e = enter("chown " + path, Needs::kChange)) {
    return base::fail(base::errnoError("chown", path, e));
  }
  auto r = real_.chown(path, uid, gid);
  if (r) {
    touchedMetadata(path);
  }
  return r;
}

base::Result<void> FaultFs::symlink(const std::string& target, const std::string& path) {
  // Only the link's path is logged, not its target.
  if (int e = enter("symlink " + path, Needs::kSpace)) {
    return base::fail(base::errnoError("symlink", path, e));
  }
  auto r = real_.symlink(target, path);
  if (r) {
    touchedDir(base::pathDir(path));
  }
  return r;
}

base::Result<void> FaultFs::setMtime(const std::string& path, timespec mtime) {
  // Logged, and reported on failure, as "utimes".
  if (int e = enter("utimes " + path, Needs::kChange)) {
    return base::fail(base::errnoError("utimes", path, e));
  }
  auto r = real_.setMtime(path, mtime);
  if (r) {
    touchedMetadata(path);
  }
  return r;
}

}  // namespace support
