/*
 * Puts the ChangeFs interface on POSIX calls. Each method makes one call or a short fixed
 * sequence, such as open, write and close, and turns a failing return into a base::errnoError
 * naming the operation and path. Small helpers hold the shared steps of checking a return code,
 * writing a whole buffer and opening a path only to fsync it. SystemFs keeps no state, and
 * systemFs hands out one process-wide instance.
 */
#include "agent/nginx/change_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/file.h"
#include "base/unique_fd.h"

namespace agent::nginx {

namespace {

// Reads errno only when rc is nonzero, so it must run straight after the failing call, before
// errno can change.
base::Result<void> fromRc(int rc, std::string_view op, const std::string& path) {
  if (rc != 0) {
    return base::fail(base::errnoError(op, path, errno));
  }
  return {};
}

// Short writes are resumed from where they stopped, so 10000 bytes taken as 8192 and then 1808
// need two calls. EINTR retries; any other failure returns and leaves the written prefix in the
// file.
base::Result<void> writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return base::fail(base::errnoError("write", path, errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Result<void> syncPath(const std::string& path, int flags, bool directory) {
  base::UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC));
  if (!fd) {
    return base::fail(base::errnoError("open", path, errno));
  }
  if (::fsync(fd.get()) != 0) {
    // Some file systems cannot flush a directory at all; nothing is lost.
    if (directory && errno == EINVAL) {
      return {};
    }
    return base::fail(base::errnoError("sync", path, errno));
  }
  return {};
}

class SystemFs final : public ChangeFs {
 public:
  base::Result<FsStat> lstat(const std::string& path) override {
    struct stat st;
    FsStat out;
    // A missing path, or a parent that is not a directory, gives the default FsStat with kind
    // kAbsent.
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) {
        return out;
      }
      return base::fail(base::errnoError("lstat", path, errno));
    }
    out.kind = S_ISREG(st.st_mode)   ? FsStat::Kind::kFile
               : S_ISDIR(st.st_mode) ? FsStat::Kind::kDir
               : S_ISLNK(st.st_mode) ? FsStat::Kind::kLink
                                     : FsStat::Kind::kOther;
    // Drops the file-type bits and keeps the permission and special bits, so 0100644 becomes 0644.
    out.mode = st.st_mode & 07777;
    out.uid = st.st_uid;
    out.gid = st.st_gid;
    out.size = st.st_size;
    out.mtime = st.st_mtim;
    return out;
  }

  base::Result<std::string> read(const std::string& path) override {
    // O_NONBLOCK: opening a FIFO must not wait for a writer; O_NOFOLLOW: a
    // link is never read through.
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
      return base::fail(base::errnoError("open", path, errno));
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
      return base::fail(base::errnoError("stat", path, errno));
    }
    if (!S_ISREG(st.st_mode)) {
      return base::fail(base::Error::invalid("read " + path + ": not a regular file"));
    }
    return base::readFd(fd.get(), path);
  }

  base::Result<std::string> readLink(const std::string& path) override {
    // readlink never reports truncation, so a result that fills the buffer is retried with twice
    // the room. A 300-byte target fills 256, then returns 300 bytes from 512. The result carries
    // no terminating NUL.
    std::string out(256, '\0');
    for (;;) {
      const ssize_t n = ::readlink(path.c_str(), out.data(), out.size());
      if (n < 0) {
        return base::fail(base::errnoError("readlink", path, errno));
      }
      if (static_cast<size_t>(n) < out.size()) {
        out.resize(static_cast<size_t>(n));
        return out;
      }
      out.resize(out.size() * 2);
    }
  }

  base::Result<std::vector<std::string>> list(const std::string& dir) override {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
      return base::fail(base::errnoError("open", dir, errno));
    }
    std::vector<std::string> out;
    // readdir returns null both at the end and on error, so errno is cleared before each call and
    // checked afterwards.
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") {
        out.push_back(std::move(name));
      }
      errno = 0;
    }
    // Saved before closedir can change errno.
    const int err = errno;
    ::closedir(d);
    if (err != 0) {
      return base::fail(base::errnoError("read", dir, err));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  base::Result<void> create(const std::string& path, std::string_view bytes) override {
    // With O_CREAT, O_EXCL fails with EEXIST on anything already at path, a symbolic link
    // included.
    base::UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
      return base::fail(base::errnoError("open", path, errno));
    }
    if (auto r = writeAll(fd.get(), bytes, path); !r) {
      return r;
    }
    // Closing explicitly returns close's own error instead of dropping it.
    return fromRc(::close(fd.release()), "close", path);
  }

  base::Result<void> append(const std::string& path, std::string_view bytes) override {
    base::UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
      return base::fail(base::errnoError("open", path, errno));
    }
    if (auto r = writeAll(fd.get(), bytes, path); !r) {
      return r;
    }
    return fromRc(::close(fd.release()), "close", path);
  }

  base::Result<void> truncate(const std::string& path, int64_t size) override {
    return fromRc(::truncate(path.c_str(), static_cast<off_t>(size)), "truncate", path);
  }

  base::Result<void> syncFile(const std::string& path) override {
    return syncPath(path, O_RDONLY | O_NOFOLLOW, false);
  }

  base::Result<void> syncDir(const std::string& dir) override {
    return syncPath(dir, O_RDONLY | O_DIRECTORY, true);
  }

  base::Result<void> rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return base::fail(base::errnoError("rename", from + " " + to, errno));
    }
    return {};
  }

  base::Result<void> unlink(const std::string& path) override {
    return fromRc(::unlink(path.c_str()), "remove", path);
  }

  base::Result<void> rmdir(const std::string& path) override {
    return fromRc(::rmdir(path.c_str()), "remove", path);
  }

  // If chmod fails, the directory is left in place with its umask-narrowed mode, for example 0750
  // for 0755 under umask 027.
  base::Result<void> mkdir(const std::string& dir, mode_t mode) override {
    if (auto r = fromRc(::mkdir(dir.c_str(), mode), "mkdir", dir); !r) {
      return r;
    }
    // The umask narrowed what mkdir gave.
    return fromRc(::chmod(dir.c_str(), mode), "chmod", dir);
  }

  base::Result<void> chmod(const std::string& path, mode_t mode) override {
    // Flags 0 makes fchmodat act on the target of a symbolic link.
    return fromRc(::fchmodat(AT_FDCWD, path.c_str(), mode, 0), "chmod", path);
  }

  base::Result<void> chown(const std::string& path, uid_t uid, gid_t gid) override {
    return fromRc(::lchown(path.c_str(), uid, gid), "chown", path);
  }

  base::Result<void> symlink(const std::string& target, const std::string& path) override {
    return fromRc(::symlink(target.c_str(), path.c_str()), "symlink", path);
  }

  base::Result<void> setMtime(const std::string& path, timespec mtime) override {
    // UTIME_OMIT leaves the access time as it is, so only mtime is set.
    const timespec times[2] = {{0, UTIME_OMIT}, mtime};
    return fromRc(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), "utimes", path);
  }
};

}  // namespace

ChangeFs& systemFs() {
  // A function-local static is built once on the first call, with thread-safe initialisation, and
  // shared by every caller.
  static SystemFs fs;
  return fs;
}

}  // namespace agent::nginx
