#pragma once

// A ChangeFs over the real file system (tests point it at a temporary
// directory) that fails a chosen call, or "crashes" right after it, as a
// kill or a power cut would: the call runs, and from then on every call
// fails and does nothing, so the files and the journal stay exactly as that
// call left them. It also keeps what a power cut could still take back:
// directories whose entries changed since they were last flushed, and files
// written since they were last flushed (leveldb's FaultInjectionTestEnv).

#include <cstddef>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "agent/nginx/change_fs.h"

namespace support {

class FaultFs final : public agent::nginx::ChangeFs {
 public:
  // Calls numbered from first (0 is the first call after the last reset())
  // fail with err, count of them; only calls that need room on the disk
  // count when spaceOnly (a full disk still reads, renames and removes).
  void failAt(size_t first, int err, size_t count = 1, bool spaceOnly = false);
  // The call numbered n runs, then the file system is gone.
  void crashAfter(size_t n);
  // The file system is gone from now on.
  void crashNow() { crashed_ = true; }
  // Forgets faults, the crash, the count and the log; the flush records stay.
  void reset();

  size_t calls() const { return calls_; }
  bool crashed() const { return crashed_; }
  // "op path" of every call, in order, with " -> errno" for failed ones.
  const std::vector<std::string>& log() const { return log_; }

  // A power cut now could lose these.
  const std::set<std::string>& unsyncedDirs() const { return unsyncedDirs_; }
  const std::set<std::string>& unsyncedFiles() const { return unsyncedFiles_; }
  // A change touched another path while the journal held bytes not yet on
  // disk: the undo of that touch could be lost. Set the journal's path first.
  void watchJournal(std::string path) { journal_ = std::move(path); }
  const std::vector<std::string>& violations() const { return violations_; }

  agent::nginx::ChangeFs& real() { return real_; }

  base::Result<agent::nginx::FsStat> lstat(const std::string& path) override;
  base::Result<std::string> read(const std::string& path) override;
  base::Result<std::string> readLink(const std::string& path) override;
  base::Result<std::vector<std::string>> list(const std::string& dir) override;
  base::Result<void> create(const std::string& path, std::string_view bytes) override;
  base::Result<void> append(const std::string& path, std::string_view bytes) override;
  base::Result<void> truncate(const std::string& path, int64_t size) override;
  base::Result<void> syncFile(const std::string& path) override;
  base::Result<void> syncDir(const std::string& dir) override;
  base::Result<void> rename(const std::string& from, const std::string& to) override;
  base::Result<void> unlink(const std::string& path) override;
  base::Result<void> rmdir(const std::string& path) override;
  base::Result<void> mkdir(const std::string& dir, mode_t mode) override;
  base::Result<void> chmod(const std::string& path, mode_t mode) override;
  base::Result<void> chown(const std::string& path, uid_t uid, gid_t gid) override;
  base::Result<void> symlink(const std::string& target, const std::string& path) override;
  base::Result<void> setMtime(const std::string& path, timespec mtime) override;

 private:
  // How much a call needs of the disk.
  enum class Needs { kNothing, kChange, kSpace };
  // The errno this call fails with (0: it runs), counting it.
  int enter(const std::string& what, Needs needs);
  // After a call that changed path's content or metadata, or an entry of dir.
  void touchedFile(const std::string& path);
  void touchedDir(const std::string& dir);
  void touchedMetadata(const std::string& path);

  agent::nginx::ChangeFs& real_ = agent::nginx::systemFs();
  size_t calls_ = 0;
  size_t failFirst_ = std::numeric_limits<size_t>::max();
  size_t failCount_ = 0;
  size_t failed_ = 0;
  int failErr_ = 0;
  bool failSpaceOnly_ = false;
  size_t crashAfter_ = std::numeric_limits<size_t>::max();
  bool crashed_ = false;
  std::vector<std::string> log_;
  std::set<std::string> unsyncedDirs_;
  std::set<std::string> unsyncedFiles_;
  std::string journal_;
  std::vector<std::string> violations_;
};

}  // namespace support
