#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace base {

// The whole content of path. Errors carry the call and the path ("open /x: no
// such file or directory"); a missing file is kNotFound, EACCES kPermission.
Result<std::string> readFile(const std::string& path);

// The rest of the open descriptor fd, read to its end; path only names it
// in errors ("read /x: ...").
Result<std::string> readFd(int fd, const std::string& path);

// Like readFile, but a file that does not exist is nullopt, not an error.
Result<std::optional<std::string>> readFileIfExists(const std::string& path);

struct DirEntry {
  std::string name;
  bool isDir = false;  // the entry itself is a directory (links not followed)
};

// The entries of dir except "." and "..", in ascending byte order of name.
Result<std::vector<DirEntry>> listDir(const std::string& dir);

// The id of the group named name on this host; nullopt for an empty name or
// one the host does not know.
std::optional<gid_t> lookupGroup(const std::string& name);

}  // namespace base
