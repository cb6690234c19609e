#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace agent::nginx {

// What lstat(2) says of one path: a symbolic link is a link, never what it
// names.
struct FsStat {
  enum class Kind { kAbsent, kFile, kDir, kLink, kOther };
  Kind kind = Kind::kAbsent;
  mode_t mode = 0;  // permission bits (07777)
  uid_t uid = 0;
  gid_t gid = 0;
  int64_t size = 0;
  timespec mtime{};
};

// The file-system calls a change of nginx's configuration makes, one method
// per call, so that tests can fail any one of them or stop the change right
// after it, as a kill or a power cut would (leveldb hands its DB an Env the
// same way). Errors are base::errnoError values naming the call and the path.
//
// Nothing here follows a final symbolic link: read() of a link fails
// (ELOOP), chown() and setMtime() change the link itself, create() refuses
// an existing path.
class ChangeFs {
 public:
  virtual ~ChangeFs() = default;

  // The path's state; a missing path is Kind::kAbsent, not an error.
  virtual base::Result<FsStat> lstat(const std::string& path) = 0;
  // The bytes of a regular file. Anything else fails without blocking: a
  // FIFO, a device or a link is never read.
  virtual base::Result<std::string> read(const std::string& path) = 0;
  virtual base::Result<std::string> readLink(const std::string& path) = 0;
  // The names in dir but "." and "..", in ascending byte order.
  virtual base::Result<std::vector<std::string>> list(const std::string& dir) = 0;

  // Creates path (which must not exist) with mode 0600 and writes bytes.
  virtual base::Result<void> create(const std::string& path, std::string_view bytes) = 0;
  // Appends bytes to path, creating it (0600) when missing.
  virtual base::Result<void> append(const std::string& path, std::string_view bytes) = 0;
  virtual base::Result<void> truncate(const std::string& path, int64_t size) = 0;
  // Flushes a file's data and metadata to disk.
  virtual base::Result<void> syncFile(const std::string& path) = 0;
  // Flushes dir itself, so that a creation, rename or removal in it survives
  // a power loss. A file system that cannot flush a directory succeeds.
  virtual base::Result<void> syncDir(const std::string& dir) = 0;
  virtual base::Result<void> rename(const std::string& from, const std::string& to) = 0;
  virtual base::Result<void> unlink(const std::string& path) = 0;
  virtual base::Result<void> rmdir(const std::string& path) = 0;
  // Creates dir with exactly mode (no umask).
  virtual base::Result<void> mkdir(const std::string& dir, mode_t mode) = 0;
  virtual base::Result<void> chmod(const std::string& path, mode_t mode) = 0;
  virtual base::Result<void> chown(const std::string& path, uid_t uid, gid_t gid) = 0;
  virtual base::Result<void> symlink(const std::string& target, const std::string& path) = 0;
  virtual base::Result<void> setMtime(const std::string& path, timespec mtime) = 0;
};

// The host's file system.
ChangeFs& systemFs();

}  // namespace agent::nginx
