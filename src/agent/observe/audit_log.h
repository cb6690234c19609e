#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/timefmt.h"

// The audit file: one JSON object per line, appended and flushed to disk
// before the request that made it is answered, rotated by size, read from
// its end.
namespace agent::observe {

// "2025-03-14T09:30:15Z", with optional fractional seconds and a numeric
// offset instead of Z. nullopt for anything else. Pure.
std::optional<base::SysTime> parseRFC3339(std::string_view text);

// How much of a file's tail holds whole lines: up to and including its last
// line feed. What follows is a torn write (a kill in the middle of one). Pure.
size_t wholeLines(std::string_view tail);

// The lines of text, which ends with a line feed (or is empty), newest (last)
// first, without their line feeds; empty lines are left out. Unless text
// begins at the start of its file, its first line may have begun earlier: it
// is kept in *rest (line feed included) instead. Pure.
std::vector<std::string_view> linesNewestFirst(std::string_view text, bool atFileStart,
                                               std::string* rest);

class AuditLog {
 public:
  // path: the current file; older ones are path.1 .. path.(keep-1). A file
  // grows to at most maxBytes unless one line is longer.
  AuditLog(std::string path, uint64_t maxBytes, int keep = 5);

  // Appends line (no line feed of its own) with O_APPEND, mode 0600, flushed
  // to disk before returning. A file whose last line was torn (a kill in the
  // middle of a write) gets a line feed first, so the new line starts clean.
  base::Result<void> append(std::string_view line) EXCLUDES(mu_);
  // Appends lines (none with a line feed of its own) together, in one write
  // and one flush, into one file: rotation never parts them.
  base::Result<void> append(const std::vector<std::string>& lines) EXCLUDES(mu_);
  // Appends the lines encode makes for the time of the write, as append()
  // does. The time is taken under the log's lock, so the lines of the file
  // stand in the order of their times (a clock set back gives the time of
  // the line before instead): newest() may stop at the first older line.
  base::Result<void> appendStamped(
      const std::function<std::vector<std::string>(base::SysTime)>& encode) EXCLUDES(mu_);

  // The newest entries first, at most limit, none older than since (by their
  // "time" key). Lines that are not a JSON object with a readable time are
  // skipped. Only the ends of the files are read, block by block: the lines
  // are in time order (appendStamped), so reading stops at the first line
  // older than since.
  //
  // Item lines (those with a "batch_index") stay with the line of their
  // request (same "request_id", before them in the file): that line comes
  // first, then its items in file order, and a batch is never cut by limit,
  // which it may therefore exceed. Items whose request line is missing (cut
  // off by since, or never written) are listed on their own, in file order.
  std::vector<base::Json> newest(std::optional<base::SysTime> since, size_t limit) const
      EXCLUDES(mu_);

 private:
  void rotateLocked() REQUIRES(mu_);
  base::Result<void> appendLocked(const std::vector<std::string>& lines) REQUIRES(mu_);

  const std::string path_;
  const uint64_t maxBytes_;
  const int keep_;
  mutable base::Mutex mu_;
  // The time of the last stamped write.
  base::SysTime lastStamp_ GUARDED_BY(mu_) = base::SysTime::min();
};

}  // namespace agent::observe
