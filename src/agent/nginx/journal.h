#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/nginx/snapshot.h"
#include "base/error.h"
#include "base/unique_fd.h"

namespace agent::nginx {

// The file a change keeps its snapshot in while it runs, so that a change
// cut short by a crash, a kill or a power loss can be put back at the next
// start. Records are appended and flushed to disk before the write they
// announce; the file is removed when the change ends either way.
class Journal {
 public:
  explicit Journal(std::string path) : path_(std::move(path)) {}

  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Appends records (encodeState, encodeReloadMark) and flushes them. The
  // first append creates the file (0600) and flushes its directory too.
  base::Result<void> append(std::string_view records);
  // Removes the file, if it was made, and flushes its directory.
  base::Result<void> discard();
  bool started() const { return fd_.get() >= 0; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  base::UniqueFd fd_;
};

// The journal a change left at path; nullopt when there is none. Errors: it
// exists and cannot be read.
base::Result<std::optional<JournalText>> readJournal(const std::string& path);

}  // namespace agent::nginx
