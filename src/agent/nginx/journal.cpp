#include "agent/nginx/journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "base/text.h"
#include "fsutil/atomic_write.h"
#include "fsutil/mkdir.h"

namespace agent::nginx {

base::Result<void> Journal::append(std::string_view records) {
  const bool first = !started();
  if (first) {
    if (auto r = fsutil::MkdirAll(base::pathDir(path_), 0750); !r) {
      return r;
    }
    // A journal of an earlier change is recovered before a new one starts,
    // so truncating here loses nothing.
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
      return base::fail(base::errnoError("open", path_, errno));
    }
    fd_ = base::UniqueFd(fd);
  }
  while (!records.empty()) {
    ssize_t n = ::write(fd_.get(), records.data(), records.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return base::fail(base::errnoError("write", path_, errno));
    }
    records.remove_prefix(static_cast<size_t>(n));
  }
  if (::fdatasync(fd_.get()) != 0) {
    return base::fail(base::errnoError("sync", path_, errno));
  }
  if (first) {
    return fsutil::SyncDir(base::pathDir(path_));
  }
  return {};
}

base::Result<void> Journal::discard() {
  if (!started()) {
    return {};
  }
  fd_ = base::UniqueFd();
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    return base::fail(base::errnoError("remove", path_, errno));
  }
  return fsutil::SyncDir(base::pathDir(path_));
}

base::Result<std::optional<JournalText>> readJournal(const std::string& path) {
  auto text = base::readFileIfExists(path);
  if (!text) {
    return base::fail(text.error());
  }
  if (!*text) {
    return std::optional<JournalText>();
  }
  return std::optional<JournalText>(decodeJournal(**text));
}

}  // namespace agent::nginx
