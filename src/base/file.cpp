/*
 * File and directory helpers that report failures as errno-based Errors. readFile opens a path and
 * hands the descriptor to readFd, which reads to end of file; readFileIfExists turns a not-found
 * error into an empty optional. listDir returns sorted entries without "." and "..", and
 * lookupGroup resolves a group name to its id.
 */
#include "base/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace base {

Result<std::string> readFd(int fd, const std::string& path) {
  std::string out;
  struct stat st;
  // The size is only a hint for reserving; the loop reads to the end whatever fstat reported.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return fail(errnoError("read", path, errno));
    }
    if (n == 0) {
      return out;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

Result<std::string> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return fail(errnoError("open", path, errno));
  }
  auto out = readFd(fd, path);
  ::close(fd);
  return out;
}

Result<std::optional<std::string>> readFileIfExists(const std::string& path) {
  auto r = readFile(path);
  if (r) {
    return std::optional<std::string>(std::move(*r));
  }
  if (r.error().isNotFound()) {
    return std::optional<std::string>();
  }
  return fail(r.error());
}

Result<std::vector<DirEntry>> listDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    return fail(errnoError("open", dir, errno));
  }
  std::vector<DirEntry> out;
  // errno is cleared before each readdir because readdir returns null both at the end and on
  // error; only a nonzero errno afterwards means failure.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    bool isDir;
    // When the file system gives no type, lstat decides, so a symbolic link to a directory counts
    // as not a directory.
    if (e->d_type != DT_UNKNOWN) {
      isDir = e->d_type == DT_DIR;
    } else {
      struct stat st;
      std::string full = dir + "/" + name;
      isDir = ::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::move(name), isDir});
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) {
    return fail(errnoError("readdirent", dir, err));
  }
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

std::optional<gid_t> lookupGroup(const std::string& name) {
  if (name.empty()) {
    return std::nullopt;
  }
  struct group gr;
  struct group* found = nullptr;
  std::vector<char> buf(4096);
  int rc;
  // ERANGE means buf is too small; doubling from 4096 retries until the entry fits.
  while ((rc = ::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found)) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0 || found == nullptr) {
    return std::nullopt;
  }
  return gr.gr_gid;
}

}  // namespace base
