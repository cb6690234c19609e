/*
 * Keeps a change's undo file through ChangeFs: append() adds flushed records and cuts a failed
 * write back to the last complete record, discard() removes the file, and commit() removes it or
 * marks it kept. readJournal() returns what an earlier run left behind.
 */
#include "agent/nginx/journal.h"

#include "base/text.h"

namespace agent::nginx {

base::Result<void> Journal::append(std::string_view records) {
  if (broken_) {
    return base::fail(
        base::Error::internal("journal " + path_ + ": an earlier append could not be cut back"));
  }
  std::string text;
  if (!started_) {
    const std::string dir = base::pathDir(path_);
    auto st = fs_.lstat(dir);
    if (!st) {
      return base::fail(st.error());
    }
    if (st->kind == FsStat::Kind::kAbsent) {
      if (auto r = fs_.mkdir(dir, 0750); !r) {
        return r;
      }
    }
    auto here = fs_.lstat(path_);
    if (!here) {
      return base::fail(here.error());
    }
    if (here->kind != FsStat::Kind::kAbsent) {
      return base::fail(base::Error::unavailable("journal " + path_ +
                                                 " exists: an earlier change is not undone"));
    }
    text.append(kJournalHeader);
    // A new file's length starts at zero, so the header counts toward the size of complete
    // records.
    size_ = 0;
  }
  text.append(records);
  auto written = fs_.append(path_, text);
  if (written) {
    written = fs_.syncFile(path_);
  }
  if (!started_ && written) {
    // The file's own entry must survive a power loss before any write it
    // announces begins.
    written = fs_.syncDir(base::pathDir(path_));
  }
  if (!written) {
    // A torn record at the end would be taken for the end of the journal,
    // and every record after it lost.
    auto cut = size_ == 0 && !started_ ? fs_.unlink(path_) : fs_.truncate(path_, size_);
    if (cut && size_ != 0) {
      cut = fs_.syncFile(path_);
    }
    // ENOENT means no file is left, so nothing torn can remain.
    if (!cut && cut.error().errnum() != ENOENT) {
      broken_ = true;
    }
    return written;
  }
  started_ = true;
  size_ += static_cast<int64_t>(text.size());
  return {};
}

base::Result<void> Journal::discard() {
  if (!started_) {
    return {};
  }
  if (auto r = fs_.unlink(path_); !r && r.error().errnum() != ENOENT) {
    return r;
  }
  started_ = false;
  return fs_.syncDir(base::pathDir(path_));
}

base::Result<void> Journal::commit() {
  auto removed = discard();
  // If unlink succeeded but the directory sync failed, started_ is already false, and that error
  // is returned without writing a mark.
  if (removed || !started_) {
    return removed;
  }
  const std::string mark = encodeCommitMark();
  if (auto r = fs_.append(path_, mark); !r) {
    return r;
  }
  if (auto r = fs_.syncFile(path_); !r) {
    return r;
  }
  started_ = false;
  // The discard's error is still returned after the kept mark is written.
  return removed;
}

base::Result<std::optional<std::string>> readJournal(ChangeFs& fs, const std::string& path) {
  auto st = fs.lstat(path);
  if (!st) {
    return base::fail(st.error());
  }
  if (st->kind == FsStat::Kind::kAbsent) {
    // A missing file is no error: it means no change was interrupted.
    return std::optional<std::string>();
  }
  auto text = fs.read(path);
  if (!text) {
    return base::fail(text.error());
  }
  return std::optional<std::string>(std::move(*text));
}

}  // namespace agent::nginx
