#include "fsutil/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/crypto.h"
#include "base/text.h"
#include "fsutil/mkdir.h"

namespace fsutil {

namespace {

// Creating the temporary file retries this often when its random name is
// taken; with 32 random bits a clash is already rare.
constexpr int kTempAttempts = 100;

std::string randomDigits() {
  std::string b = base::randomBytes(4);
  uint32_t v = 0;
  std::memcpy(&v, b.data(), sizeof v);
  return std::to_string(v);
}

// Removes the temporary file unless the rename committed it.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    closeQuietly();
    if (!path_.empty()) {
      ::unlink(path_.c_str());
    }
  }

  // A short hidden name: the target's own name may already be as long as a
  // file name can be, and no include pattern of nginx ("*.conf") matches it.
  base::Result<void> create(const std::string& dir) {
    for (int i = 0; i < kTempAttempts; ++i) {
      std::string p = base::pathJoin(dir, ".tmp-" + randomDigits());
      int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) {
        fd_ = fd;
        path_ = std::move(p);
        return {};
      }
      if (errno != EEXIST) {
        return base::fail(base::errnoError("open", p, errno));
      }
    }
    return base::fail(base::errnoError("open", base::pathJoin(dir, ".tmp-*"), EEXIST));
  }

  base::Result<void> writeAll(std::string_view content) {
    while (!content.empty()) {
      ssize_t n = ::write(fd_, content.data(), content.size());
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        return base::fail(base::errnoError("write", path_, errno));
      }
      content.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  // Mode and data reach the disk before the rename can make them visible.
  base::Result<void> finish(unsigned mode, FileOwner owner) {
    // The mode first: once the file belongs to another user, changing it
    // takes CAP_FOWNER, which the packaged unit does not grant.
    if (::fchmod(fd_, mode) != 0) {
      return base::fail(base::errnoError("chmod", path_, errno));
    }
    if (owner.uid != static_cast<uid_t>(-1) || owner.gid != static_cast<gid_t>(-1)) {
      if (::fchown(fd_, owner.uid, owner.gid) != 0) {
        return base::fail(base::errnoError("chown", path_, errno));
      }
      // A change of owner clears the set-id bits: only they need the mode
      // again.
      if ((mode & 06000) != 0 && ::fchmod(fd_, mode) != 0) {
        return base::fail(base::errnoError("chmod", path_, errno));
      }
    }
    if (::fsync(fd_) != 0) {
      return base::fail(base::errnoError("sync", path_, errno));
    }
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
      return base::fail(base::errnoError("close", path_, errno));
    }
    return {};
  }

  base::Result<void> renameTo(const std::string& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      return base::fail(base::errnoError("rename", path_ + " " + target, errno));
    }
    path_.clear();
    return {};
  }

 private:
  void closeQuietly() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

  int fd_ = -1;
  std::string path_;
};

}  // namespace

base::Result<void> WriteFileAtomic(const std::string& path, std::string_view content,
                                   unsigned mode) {
  return WriteFileAtomic(path, content, mode, FileOwner{});
}

base::Result<void> WriteFileAtomic(const std::string& path, std::string_view content, unsigned mode,
                                   FileOwner owner) {
  std::string dir = base::pathDir(path);
  TempFile tmp;
  if (auto r = tmp.create(dir); !r) {
    return r;
  }
  if (auto r = tmp.writeAll(content); !r) {
    return r;
  }
  if (auto r = tmp.finish(mode, owner); !r) {
    return r;
  }
  if (auto r = tmp.renameTo(path); !r) {
    return r;
  }
  return SyncDir(dir);
}

// Makes a completed rename survive a power loss.
base::Result<void> SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return base::fail(base::errnoError("open", dir, errno));
  }
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  // Some file systems cannot flush a directory at all; nothing is lost there.
  if (rc != 0 && err != EINVAL) {
    return base::fail(base::errnoError("sync", dir, err));
  }
  return {};
}

base::Result<void> atomicWrite(const std::string& path, std::string_view content, unsigned mode) {
  return atomicWrite(path, content, mode, FileOwner{});
}

base::Result<void> atomicWrite(const std::string& path, std::string_view content, unsigned mode,
                               FileOwner owner) {
  if (auto r = MkdirAll(base::pathDir(path), 0750); !r) {
    return r;
  }
  return WriteFileAtomic(path, content, mode, owner);
}

}  // namespace fsutil
