#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace fsutil {

// Replaces path with content so that a reader sees the whole old or the whole
// new file: a temporary file created exclusively beside path, written, given
// exactly mode (no umask), flushed to disk, renamed over path, and the
// directory flushed. On failure the temporary file is removed and path is
// untouched. The directory must exist. A failure to flush the directory comes
// after the rename: it is returned, and path already holds the new content.
base::Result<void> WriteFileAtomic(const std::string& path, std::string_view content,
                                   unsigned mode);

// Who owns a file; -1 in either field leaves that part as created.
struct FileOwner {
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
};

// WriteFileAtomic, with the temporary file given owner before the rename, so
// no reader ever sees the new content with other ownership.
base::Result<void> WriteFileAtomic(const std::string& path, std::string_view content, unsigned mode,
                                   FileOwner owner);

// Creates the directory of path with missing parents (mode 0750 for new ones),
// then WriteFileAtomic. The agent's one entry point for writing a file.
base::Result<void> atomicWrite(const std::string& path, std::string_view content, unsigned mode);
base::Result<void> atomicWrite(const std::string& path, std::string_view content, unsigned mode,
                               FileOwner owner);

// Flushes dir itself, so that a completed rename, creation or removal in it
// survives a power loss. File systems that cannot flush a directory succeed.
base::Result<void> SyncDir(const std::string& dir);

}  // namespace fsutil
