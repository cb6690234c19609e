#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace agent::nginx {

// What one path was before a change touched it.
struct FileState {
  enum class Kind { kAbsent, kFile, kDir };
  std::string path{};
  Kind kind = Kind::kAbsent;
  std::string content{};  // kFile only
  mode_t mode = 0;        // permission bits, kFile and kDir
  uid_t uid = 0;
  gid_t gid = 0;

  bool operator==(const FileState&) const = default;
};

// The state of path now (without following a final symbolic link, which is
// recorded as the file it names). Errors: path exists and cannot be read.
base::Result<FileState> captureState(const std::string& path);

// Puts path back as s says: the file byte for byte with its mode, owner and
// group (replaced atomically; missing parents are created), the directory
// with its mode, owner and group, or nothing (a file is removed; a directory
// is removed only when empty).
base::Result<void> restoreState(const FileState& s);

// The states of a tree: dir itself, then everything under it, parents before
// their children. Errors as captureState.
base::Result<std::vector<FileState>> captureTree(const std::string& dir);

// The journal's record of one state, and the whole journal's reading. A
// record is complete or not there: a torn tail (a crash while it was being
// appended) is no record, and the write it announced never began.
std::string encodeState(const FileState& s);
// The record that says a reload signal may have reached nginx's master.
std::string encodeReloadMark();
struct JournalText {
  std::vector<FileState> states;  // in the order they were recorded
  bool reloadSignalled = false;
  bool torn = false;  // bytes after the last complete record
};
JournalText decodeJournal(std::string_view text);

// What files were before a change: each path's first recorded state.
class Snapshot {
 public:
  // Records s unless its path is held already (the first state counts).
  // Returns whether s was added.
  bool add(FileState s);
  bool holds(const std::string& path) const;
  // The state recorded for path, if any.
  const FileState* find(const std::string& path) const;
  // Puts every path back, newest record first. Every path is attempted; each
  // failure is logged and the first is returned.
  base::Result<void> restore() const;
  bool empty() const { return states_.empty(); }
  const std::vector<FileState>& states() const { return states_; }

 private:
  std::vector<FileState> states_;
  std::unordered_map<std::string, size_t> index_;
};

}  // namespace agent::nginx
