/*
 * Keeps the audit file. Every append goes through appendLocked under mu_: it opens or creates the
 * file, rotates when the new lines would push a non-empty file past maxBytes, ends a torn last
 * line, writes all lines in one buffer and fsyncs. appendStamped takes a non-decreasing time under
 * the same lock, so lines stand in time order, which newest() relies on to stop early. newest()
 * reads the current file and then the rotated ones from their ends in 64 KiB blocks, drops a torn
 * tail, splits lines newest first while carrying a split line into the earlier block, and puts
 * batch item lines back behind their request line. parseRFC3339 reads the "time" values back.
 */
#include "agent/observe/audit_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>

#include "base/log.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "fsutil/atomic_write.h"
#include "fsutil/mkdir.h"

namespace agent::observe {

namespace {

constexpr size_t kBlock = 64 * 1024;
constexpr unsigned kFileMode = 0600;

// Reads the n characters at pos as one int; false when they run past the end or from_chars does
// not consume all of them.
bool digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) {
    return false;
  }
  auto [p, ec] = std::from_chars(s.data() + pos, s.data() + pos + n, *out);
  return ec == std::errc() && p == s.data() + pos + n;
}

// Loops over short writes and retries EINTR; any other error names path.
base::Result<void> writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return base::fail(base::errnoError("write", path, errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

std::optional<base::SysTime> parseRFC3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The first 19 characters have a fixed layout; size 20 or more leaves room for at least a
  // one-character zone.
  if (s.size() < 20 || !digits(s, 0, 4, &year) || s[4] != '-' || !digits(s, 5, 2, &month) ||
      s[7] != '-' || !digits(s, 8, 2, &day) || (s[10] != 'T' && s[10] != 't') ||
      !digits(s, 11, 2, &hour) || s[13] != ':' || !digits(s, 14, 2, &minute) || s[16] != ':' ||
      !digits(s, 17, 2, &second)) {
    return std::nullopt;
  }
  size_t pos = 19;
  std::chrono::nanoseconds frac{0};
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int64_t ns = 0;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are read over but ignored; ".5" is scaled up to 500000000 ns.
      if (n < 9) {
        ns = ns * 10 + (s[pos] - '0');
        ++n;
      }
      ++pos;
    }
    if (n == 0) {
      return std::nullopt;
    }
    for (; n < 9; ++n) {
      ns *= 10;
    }
    frac = std::chrono::nanoseconds(ns);
  }
  std::chrono::minutes offset{0};
  std::string_view zone = s.substr(pos);
  if (zone == "Z" || zone == "z") {
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int oh, om;
    if (!digits(zone, 1, 2, &oh) || !digits(zone, 4, 2, &om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // The offset is subtracted to reach UTC: "10:00:00+02:00" gives 08:00:00Z.
    offset = std::chrono::minutes(oh * 60 + om) * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year(year),
                                        std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  // ymd.ok() rejects impossible dates such as 2023-02-29; second 60 is allowed and becomes second
  // 0 of the next minute.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  const std::chrono::sys_seconds secs = std::chrono::sys_days(ymd) + std::chrono::hours(hour) +
                                        std::chrono::minutes(minute) +
                                        std::chrono::seconds(second) - offset;
  // Nanoseconds since 1970 end in 2262 (and begin in 1677): times beyond
  // stand for the ends.
  constexpr auto kLimit =
      std::chrono::duration_cast<std::chrono::seconds>(base::SysTime::duration::max()) -
      std::chrono::seconds(1);
  // Times that cannot be held as nanoseconds clamp to SysTime::max() or min() rather than
  // overflow.
  if (secs.time_since_epoch() >= kLimit) {
    return base::SysTime::max();
  }
  if (secs.time_since_epoch() <= -kLimit) {
    return base::SysTime::min();
  }
  return std::chrono::time_point_cast<base::SysTime::duration>(secs) + frac;
}

// "a\nb" gives 2, keeping "a\n"; text with no line feed gives 0.
size_t wholeLines(std::string_view tail) {
  const size_t last = tail.rfind('\n');
  return last == std::string_view::npos ? 0 : last + 1;
}

std::vector<std::string_view> linesNewestFirst(std::string_view text, bool atFileStart,
                                               std::string* rest) {
  rest->clear();
  if (!atFileStart) {
    // Everything up to and including the first line feed goes to rest; if there is no line feed,
    // all of text does and no line is returned.
    const size_t first = text.find('\n');
    const size_t cut = first == std::string_view::npos ? text.size() : first + 1;
    rest->assign(text.substr(0, cut));
    text.remove_prefix(cut);
  }
  std::vector<std::string_view> out;
  while (!text.empty()) {
    // Each pass drops the trailing line feed and takes what follows the one before it: "a\nb\n"
    // gives "b" then "a".
    text.remove_suffix(1);  // the line feed that ends the last line
    const size_t start = text.rfind('\n');
    const size_t from = start == std::string_view::npos ? 0 : start + 1;
    // An empty line yields from == text.size() and is skipped.
    if (from < text.size()) {
      out.push_back(text.substr(from));
    }
    text = text.substr(0, from);
  }
  return out;
}

// keep is raised to at least 1.
AuditLog::AuditLog(std::string path, uint64_t maxBytes, int keep)
    : path_(std::move(path)), maxBytes_(maxBytes), keep_(keep < 1 ? 1 : keep) {}

void AuditLog::rotateLocked() {
  // Shifts from the oldest down: with keep 5, .3 goes to .4, .2 to .3, .1 to .2 and the file to
  // .1, and the rename over .4 drops the oldest. A missing file (ENOENT) is skipped; other
  // failures are logged and rotation goes on.
  for (int i = keep_ - 1; i >= 1; --i) {
    const std::string from = i == 1 ? path_ : path_ + "." + std::to_string(i - 1);
    const std::string to = path_ + "." + std::to_string(i);
    if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
      base::logLine("轮转审计日志失败: " + base::errnoError("rename", from, errno).message());
    }
  }
  // With keep 1 the loop does not run, so the current file is removed instead.
  if (keep_ == 1) {
    (void)::unlink(path_.c_str());
  }
  (void)fsutil::SyncDir(base::pathDir(path_));
}

base::Result<void> AuditLog::append(std::string_view line) {
  return append(std::vector<std::string>{std::string(line)});
}

base::Result<void> AuditLog::append(const std::vector<std::string>& lines) {
  base::MutexLock lock(mu_);
  return appendLocked(lines);
}

base::Result<void> AuditLog::appendStamped(
    const std::function<std::vector<std::string>(base::SysTime)>& encode) {
  base::MutexLock lock(mu_);
  // Stamped when written rather than when the request began: lines are
  // written in the order requests end, and a reader that stops at the first
  // older line must find them in time order.
  lastStamp_ = std::max(lastStamp_, std::chrono::system_clock::now());
  return appendLocked(encode(lastStamp_));
}

base::Result<void> AuditLog::appendLocked(const std::vector<std::string>& lines) {
  size_t total = 0;
  for (const std::string& line : lines) {
    // Each line counts one extra byte for its line feed.
    total += line.size() + 1;
  }
  auto open = [&] {
    // O_APPEND places every write at the end; O_NOFOLLOW refuses a symlink at the path.
    return base::UniqueFd(
        ::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kFileMode));
  };
  base::UniqueFd fd = open();
  // A missing directory is created with mode 0750 and the open is tried once more.
  if (!fd && errno == ENOENT) {
    if (auto r = fsutil::MkdirAll(base::pathDir(path_), 0750); !r) {
      return r;
    }
    fd = open();
  }
  if (!fd) {
    return base::fail(base::errnoError("open", path_, errno));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    return base::fail(base::errnoError("stat", path_, errno));
  }
  // Only a non-empty file is rotated, so a batch larger than maxBytes still goes whole into an
  // empty file.
  if (st.st_size > 0 && static_cast<uint64_t>(st.st_size) + total > maxBytes_) {
    rotateLocked();
    fd = open();
    if (!fd || ::fstat(fd.get(), &st) != 0) {
      return base::fail(base::errnoError("open", path_, errno));
    }
  }
  // An existing file with other permissions is reset to 0600.
  if ((st.st_mode & 07777) != kFileMode && ::fchmod(fd.get(), kFileMode) != 0) {
    return base::fail(base::errnoError("chmod", path_, errno));
  }
  std::string bytes;
  bytes.reserve(total + 1);
  if (st.st_size > 0) {
    char last = '\n';
    // If the read fails, last stays '\n' and nothing is added.
    if (::pread(fd.get(), &last, 1, st.st_size - 1) == 1 && last != '\n') {
      // The previous write was cut short: its torn line ends here.
      bytes.push_back('\n');
    }
  }
  for (const std::string& line : lines) {
    bytes.append(line).push_back('\n');
  }
  if (auto r = writeAll(fd.get(), bytes, path_); !r) {
    return r;
  }
  // The lines reach disk before returning, so before the request is answered.
  if (::fsync(fd.get()) != 0) {
    return base::fail(base::errnoError("fsync", path_, errno));
  }
  // A file that started empty also gets its directory synced, so its entry persists.
  if (st.st_size == 0) {
    (void)fsutil::SyncDir(base::pathDir(path_));
  }
  return {};
}

std::vector<base::Json> AuditLog::newest(std::optional<base::SysTime> since, size_t limit) const {
  base::MutexLock lock(mu_);
  std::vector<base::Json> out;
  // Read backwards, a batch's item lines come before its request line: they
  // wait here (newest first) until it comes.
  std::vector<base::Json> items;
  // items were gathered newest first; reversing them puts them back in file order after their
  // request line.
  auto flushItems = [&] {
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
      out.push_back(std::move(*it));
    }
    items.clear();
  };
  auto requestOf = [](const base::Json& entry) {
    auto it = entry.find("request_id");
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // Goes from the current file to the oldest, stopping once limit entries are out.
  for (int i = 0; i < keep_ && out.size() < limit; ++i) {
    const std::string path = i == 0 ? path_ : path_ + "." + std::to_string(i);
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st;
    // A missing or unreadable file is skipped.
    if (!fd || ::fstat(fd.get(), &st) != 0) {
      continue;
    }
    off_t off = st.st_size;
    bool tornDropped = false;
    std::string carry;
    std::string block;
    while (off > 0 && out.size() < limit) {
      const size_t n = std::min<off_t>(kBlock, off);
      off -= static_cast<off_t>(n);
      block.resize(n);
      if (::pread(fd.get(), block.data(), n, off) != static_cast<ssize_t>(n)) {
        break;
      }
      // Only the last block of a file can end in a torn line; blocks with no line feed at all
      // belong wholly to it and are read past.
      if (!tornDropped) {
        const size_t whole = wholeLines(block);
        if (whole == 0) {
          continue;  // all of this block belongs to a torn last line
        }
        block.resize(whole);
        tornDropped = true;
      }
      // carry is the start of the later block's first line; added to the end of this earlier
      // block, it completes a line split across blocks and keeps the text ending in a line feed.
      block += carry;
      for (std::string_view line : linesNewestFirst(block, off == 0, &carry)) {
        base::Json entry = base::Json::parse(line, nullptr, false);
        if (entry.is_discarded() || !entry.is_object() || !entry.contains("time") ||
            !entry["time"].is_string()) {
          continue;
        }
        auto t = parseRFC3339(entry["time"].get<std::string>());
        if (!t) {
          continue;
        }
        // Lines are in time order, so the first older line ends the whole read, across files too.
        if (since && *t < *since) {
          // Entries are stamped as they are appended, in time order:
          // everything further back is older still.
          flushItems();
          return out;
        }
        const std::string request = requestOf(entry);
        // Queued items with another request id had no request line here; they are listed on their
        // own.
        if (!items.empty() && requestOf(items.back()) != request) {
          flushItems();  // items of a request whose line is not in the file
          if (out.size() >= limit) {
            return out;
          }
        }
        if (entry.contains("batch_index")) {
          items.push_back(std::move(entry));
          continue;
        }
        // The request line goes out before its items, and the limit is checked only afterwards, so
        // a batch is never cut.
        out.push_back(std::move(entry));
        flushItems();
        if (out.size() >= limit) {
          return out;
        }
      }
    }
  }
  // Items left at the start of the oldest file read are listed without a request line.
  flushItems();
  return out;
}

}  // namespace agent::observe
