#include "agent/host/logs.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "agent/host/host.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "base/unique_fd.h"

namespace agent {

namespace {

// The smallest block read from a log's end, and the one that guesses the
// length of a line, so that the lines asked for mostly come in one read.
constexpr size_t kChunk = 32768;
constexpr size_t kLineGuess = 128;
constexpr size_t kMaxBlock = size_t{64} << 20;
constexpr size_t kMaxLine = 4096;
constexpr std::string_view kCutMark = "…";
constexpr int kMaxLines = 2000;

}  // namespace

std::string logPathFromDump(std::string_view dump, std::string_view directive) {
  RE2 re("(?m)^\\s*" + std::string(directive) + "\\s+([^;\\s]+)");
  if (!re.ok()) {
    return "";
  }
  re2::StringPiece text(dump.data(), dump.size());
  re2::StringPiece m[2];
  size_t pos = 0;
  // Match against the whole text from pos, so that ^ keeps meaning the start
  // of a line after the first match.
  while (pos <= text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, m, 2)) {
    pos = static_cast<size_t>(m[0].data() + m[0].size() - text.data());
    std::string_view v = base::trimSpace(std::string_view(m[1].data(), m[1].size()));
    if (v.empty() || v == "off" || v == "stderr" || v.find('$') != std::string_view::npos) {
      continue;
    }
    if (v.front() == '/') {
      return std::string(v);
    }
  }
  return "";
}

std::string nginxLogPath(std::optional<std::string_view> dump, std::string_view kind,
                         std::string_view logDir) {
  std::string_view directive = kind == "error" ? "error_log" : "access_log";
  if (dump) {
    if (std::string p = logPathFromDump(*dump, directive); !p.empty()) {
      return p;
    }
  }
  std::string_view dir = base::trimSpace(logDir);
  if (dir.empty()) {
    dir = "/var/log/nginx";
  }
  return base::pathJoin(dir, std::string(kind) + ".log");
}

base::Result<LogTail> tailFile(const std::string& path, int lines, size_t maxLine) {
  // O_NONBLOCK: a log "file" that is a FIFO must not hang the request.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return base::fail(base::errnoError("open", path, errno));
  }
  base::UniqueFd guard(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    return base::fail(base::errnoError("stat", path, errno));
  }
  const size_t want = lines > 0 ? static_cast<size_t>(lines) : 0;

  // Blocks from the end backwards into one buffer, which holds the file's
  // bytes [off, size) at its end and is scanned backwards as it fills. Line
  // feeds at the very end of the file do not end a row of their own, so
  // they are not counted: reading stops once `want` line feeds precede the
  // last row, and the first row returned starts after the last of them.
  std::unique_ptr<char[]> buf;
  size_t cap = 0;               // buf's size
  size_t held = 0;              // bytes read, at the end of buf
  size_t scanned = 0;           // of those, how many have been scanned, from the end
  size_t trailing = 0;          // line feeds ending the file
  bool content = false;         // a byte other than a line feed was seen
  size_t feeds = 0;             // line feeds before the last row
  std::optional<size_t> first;  // the first row's start, bytes from the end
  size_t off = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  size_t block = std::max(kChunk, want * kLineGuess);
  while (off > 0 && want > 0 && !first) {
    const size_t k = std::min(off, block);
    block = std::min(block * 2, kMaxBlock);
    off -= k;
    auto next = std::make_unique_for_overwrite<char[]>(held + k);
    if (held > 0) {
      std::memcpy(next.get() + k, buf.get() + cap - held, held);
    }
    size_t got = 0;
    while (got < k) {
      ssize_t n = ::pread(fd, next.get() + got, k - got, static_cast<off_t>(off + got));
      if (n > 0) {
        got += static_cast<size_t>(n);
      } else if (n == 0) {
        break;  // the file shrank: keep what was there
      } else if (errno != EINTR) {
        return base::fail(base::errnoError("read", path, errno));
      }
    }
    if (got < k) {
      std::memmove(next.get() + k - got, next.get(), got);
    }
    buf = std::move(next);
    cap = held + k;
    held += got;

    const char* const end = buf.get() + cap;
    const char* const lo = end - held;
    const char* p = end - scanned;
    if (!content) {
      while (p > lo && p[-1] == '\n') {
        --p;
        ++trailing;
      }
      content = p > lo;
    }
    while (content && p > lo) {
      const void* lf = ::memrchr(lo, '\n', static_cast<size_t>(p - lo));
      if (lf == nullptr) {
        p = lo;
        break;
      }
      p = static_cast<const char*>(lf);
      if (++feeds == want) {
        first = static_cast<size_t>(end - (p + 1));
        break;
      }
    }
    scanned = static_cast<size_t>(end - p);
  }

  LogTail out;
  if (!content || want == 0) {
    return out;
  }
  const char* const end = buf.get() + cap - trailing;
  const char* s = first ? buf.get() + cap - *first : buf.get() + cap - held;
  out.truncated = first.has_value();
  out.lines.reserve(first ? want : feeds + 1);
  while (true) {
    const void* lf = std::memchr(s, '\n', static_cast<size_t>(end - s));
    const char* e = lf != nullptr ? static_cast<const char*>(lf) : end;
    const size_t n = static_cast<size_t>(e - s);
    out.lines.push_back({std::string_view(s, std::min(n, maxLine)), n > maxLine});
    if (lf == nullptr) {
      break;
    }
    s = e + 1;
  }
  out.bytes = std::move(buf);
  return out;
}

std::string logTailReplyBody(std::string_view checkedAt, const LogTail& tail, std::string_view path,
                             std::string_view kind) {
  size_t size = 96 + checkedAt.size() + path.size() + kind.size();
  for (const LogTail::Line& l : tail.lines) {
    size += l.text.size() + 3 + (l.cut ? 3 : 0);
  }
  std::string out;
  out.reserve(size);
  out += "{\"checked_at\":";
  base::appendJSONString(out, checkedAt);
  out += ",\"lines\":[";
  std::string cutLine;
  for (size_t i = 0; i < tail.lines.size(); ++i) {
    const LogTail::Line& l = tail.lines[i];
    if (i > 0) {
      out.push_back(',');
    }
    if (!l.cut) {
      base::appendJSONString(out, l.text);
      continue;
    }
    // One string, as a whole: a cut inside a UTF-8 sequence reads on into
    // the ellipsis, as it would in any string holding both.
    cutLine.assign(l.text);
    cutLine += kCutMark;
    base::appendJSONString(out, cutLine);
  }
  out += "],\"path\":";
  base::appendJSONString(out, path);
  out += tail.truncated ? ",\"truncated\":true" : ",\"truncated\":false";
  out += ",\"type\":";
  base::appendJSONString(out, kind);
  out += "}\n";
  return out;
}

namespace host {

api::Reply Host::nginxLogs(const api::Request& req) {
  std::string kind(base::trimSpace(req.queryValue("type")));
  if (kind != "access" && kind != "error") {
    kind = "access";
  }
  long long n = 0;
  if (!base::parseInt64(base::trimSpace(req.queryValue("lines")), &n) || n < 1 || n > kMaxLines) {
    n = kMaxLines;
  }
  // The paths depend on the dump alone: a scan of megabytes at 10,000
  // routes is done once per dump, not per request.
  const std::shared_ptr<const std::string> dump = views_.nginxDump();
  auto pathsOf = [&] {
    std::optional<std::string_view> text;
    if (dump) {
      text = *dump;
    }
    return std::pair(nginxLogPath(text, "access", cfg_.NginxLogDir),
                     nginxLogPath(text, "error", cfg_.NginxLogDir));
  };
  const auto [accessPath, errorPath] = dump ? logPaths_.get(dump, pathsOf) : pathsOf();
  std::string path = kind == "error" ? errorPath : accessPath;
  auto tail = tailFile(path, static_cast<int>(n), kMaxLine);
  if (!tail && !tail.error().isNotFound()) {
    base::Json j;
    j["error"] = "读取日志失败：" + tail.error().message();
    j["path"] = path;
    return api::writeJSON(tail.error().isPermission() ? 403 : 500, j);
  }
  // Up to 2000 lines of 4 KiB: the reply is written from the bytes read,
  // without a Json value in between.
  const LogTail none;
  return api::jsonTextReply(200, logTailReplyBody(base::rfc3339(std::chrono::system_clock::now()),
                                                  tail ? *tail : none, path, kind));
}

}  // namespace host

}  // namespace agent
