#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/nginx/change_fs.h"
#include "agent/nginx/snapshot.h"
#include "base/error.h"

namespace agent::nginx {

// The file a change keeps its undo in while it runs (see decodeJournal for
// its text), so that a change cut short by a crash, a kill or a power loss
// can be put back at the next start. Records are appended and flushed to
// disk before the write they announce; the file is removed once the change
// kept its files or put them back.
class Journal {
 public:
  Journal(ChangeFs& fs, std::string path) : fs_(fs), path_(std::move(path)) {}

  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Appends records (encodeState, encodeIntent, encodeReloadMark) and
  // flushes them. The first append writes the header too, creates the file
  // (0600; one already there is an error: it is another change's undo) and
  // flushes its directory. A failed append cuts the file back to its last
  // complete record, so no torn record can hide later ones; when even that
  // fails, every later append fails too.
  base::Result<void> append(std::string_view records);
  // Removes the file, if it was made, and flushes its directory.
  base::Result<void> discard();
  // Ends the journal of a change that kept its files: removed as discard()
  // does, or, when that fails, marked as kept (encodeCommitMark), so that no
  // later recovery puts back what nginx serves.
  base::Result<void> commit();
  // Forgets the file without removing it: it stays for recovery.
  void keep() { started_ = false; }
  bool started() const { return started_; }
  const std::string& path() const { return path_; }

 private:
  ChangeFs& fs_;
  std::string path_;
  bool started_ = false;
  bool broken_ = false;
  int64_t size_ = 0;  // bytes of complete records
};

// The journal a change left at path; nullopt when there is none. Errors: it
// exists and cannot be read.
base::Result<std::optional<std::string>> readJournal(ChangeFs& fs, const std::string& path);

}  // namespace agent::nginx
