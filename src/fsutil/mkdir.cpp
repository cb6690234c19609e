/*
 * Creates a directory and each missing ancestor, parents first, succeeding at once when the path
 * already names a directory and failing with ENOTDIR when it names anything else.
 */
#include "fsutil/mkdir.h"

#include <sys/stat.h>

#include <cerrno>

namespace fsutil {

base::Result<void> MkdirAll(const std::string& path, unsigned mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return {};
    }
    return base::fail(base::errnoError("mkdir", path, ENOTDIR));
  }
  // Create the parent first.
  size_t end = path.size();
  // Trailing slashes are skipped, so "a/b/" recurses on "a"; end stops at 1, so "/" stays.
  while (end > 1 && path[end - 1] == '/') {
    --end;
  }
  size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (auto r = MkdirAll(path.substr(0, slash), mode); !r) {
      return r;
    }
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // EEXIST with a directory there means another creator won the race since the first stat.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return {};
    }
    return base::fail(base::errnoError("mkdir", path, err));
  }
  // chmod sets the exact mode, which the umask narrowed.
  if (::chmod(path.c_str(), mode) != 0) {
    return base::fail(base::errnoError("chmod", path, errno));
  }
  return {};
}

}  // namespace fsutil
