#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent/nginx/change_fs.h"
#include "base/error.h"

namespace agent::nginx {

// What one path was before a change touched it, as lstat(2) sees it: a
// symbolic link is recorded as a link (its target text), never as what it
// names, and anything that is neither a regular file, a directory nor a link
// (a FIFO, a socket, a device) as kOther, which is never read and always
// left alone.
struct FileState {
  enum class Kind { kAbsent, kFile, kDir, kLink, kOther };
  std::string path{};
  Kind kind = Kind::kAbsent;
  std::string content{};  // kFile: the bytes; kLink: the target
  mode_t mode = 0;        // permission bits: kFile, kDir
  uid_t uid = 0;          // kFile, kDir, kLink
  gid_t gid = 0;
  int64_t mtimeNs = 0;  // kFile, kLink

  bool operator==(const FileState&) const = default;
};

// The state of path now. Errors: path exists and cannot be examined or read.
base::Result<FileState> captureState(ChangeFs& fs, const std::string& path);

// The states of a tree: dir itself, then everything under it, parents before
// their children. A link is not descended into. Errors as captureState.
base::Result<std::vector<FileState>> captureTree(ChangeFs& fs, const std::string& dir);

// Puts path back as s says: a file byte for byte with its mode, owner, group
// and modification time (replaced atomically); a link with its target, owner
// and time; a directory with its mode, owner and group; or nothing (a file or
// link is removed; a directory only when empty, else it stays). kOther is
// left alone. Every creation and removal is flushed with its directory.
// The parent directory must exist.
base::Result<void> restoreState(ChangeFs& fs, const FileState& s);

// What identifies a state's kind and bytes (the content of a file, the
// target of a link), without mode, owner or times: a SHA-256 in hex. A
// journal records it for each write before the write, so recovery can tell
// the bytes a change left from an operator's later edit.
std::string stateDigest(const FileState& s);

// Who owns a written file; -1 in either field leaves that part as created.
struct Owner {
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
};

// Replaces path with bytes so that a reader sees the whole old or the whole
// new file: a temporary file created exclusively beside path, written, given
// exactly mode, then owner, then mtime when given, flushed, renamed over
// path, and the directory flushed. The mode is set before the owner: once
// the file belongs to another user, only CAP_FOWNER could change it. On
// failure before the rename the temporary file is removed and path is
// untouched; a failure to flush the directory comes after the rename.
base::Result<void> writeAtomic(ChangeFs& fs, const std::string& path, std::string_view bytes,
                               mode_t mode, Owner owner = {},
                               std::optional<int64_t> mtimeNs = std::nullopt);

// The journal a change keeps while it runs. It begins with a header that
// names its format; then records, each complete or not there (a torn tail
// is a crash during an append, and the write that record announced never
// began):
//   a state as it was before the change (encodeState);
//   an intent: the digest of what a write is about to put at a path
//     (encodeIntent), appended before the write;
//   the mark that a reload signal may have reached nginx (encodeReloadMark);
//   the mark that the change kept its files (encodeCommitMark).
extern const std::string_view kJournalHeader;
std::string encodeState(const FileState& s);
std::string encodeIntent(const std::string& path, const std::string& digest);
std::string encodeReloadMark();
// The mark that the change kept its files: what the journal holds is no
// longer to be put back.
std::string encodeCommitMark();

struct JournalText {
  // kTorn: only a part of the header (a crash during the first append: no
  // write began). kForeign: the first line is not this release's header (an
  // older or newer release, or damage): nothing in it can be trusted.
  enum class Format { kOk, kEmpty, kTorn, kForeign };
  Format format = Format::kEmpty;
  std::vector<FileState> states;  // in the order they were recorded
  // For each path, the digests of what the change was about to write there.
  std::unordered_map<std::string, std::vector<std::string>> intents;
  bool reloadSignalled = false;
  bool committed = false;
  bool torn = false;  // bytes after the last complete record
};
JournalText decodeJournal(std::string_view text);

// The order states are put back in: directories that were there first,
// parents before children (the order a tree is recorded in), so what was
// inside has a place; then the rest, newest record first, so what a change
// made inside a directory it made goes before that directory.
std::vector<const FileState*> restoreOrder(const std::vector<FileState>& states);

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
  base::Result<void> restore(ChangeFs& fs) const;
  bool empty() const { return states_.empty(); }
  const std::vector<FileState>& states() const { return states_; }

 private:
  std::vector<FileState> states_;
  std::unordered_map<std::string, size_t> index_;
};

}  // namespace agent::nginx
