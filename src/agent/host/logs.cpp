#include "agent/host/logs.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "agent/host/host.h"
#include "base/process.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "base/unique_fd.h"

namespace agent {

namespace {

constexpr size_t kChunk = 32768;
constexpr size_t kMaxLine = 4096;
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

  // Chunks from the end backwards. Line feeds at the very end of the file do
  // not end a row of their own, so they are not counted towards the rows
  // held: reading goes on until `want` line feeds precede the last row, which
  // guarantees that a partial first row is always one too many and dropped.
  std::vector<std::string> chunks;
  size_t held = 0;       // bytes in chunks
  size_t feeds = 0;      // line feeds in chunks
  size_t trailing = 0;   // of those, the run at the end of the file
  bool content = false;  // a byte other than a line feed has been seen
  off_t off = st.st_size;
  while (off > 0 && feeds - trailing < want) {
    size_t k = static_cast<size_t>(std::min<off_t>(off, kChunk));
    off -= static_cast<off_t>(k);
    std::string buf(k, '\0');
    size_t got = 0;
    while (got < k) {
      ssize_t n = ::pread(fd, buf.data() + got, k - got, off + static_cast<off_t>(got));
      if (n > 0) {
        got += static_cast<size_t>(n);
      } else if (n == 0) {
        break;  // the file shrank: keep what was there
      } else if (errno != EINTR) {
        return base::fail(base::errnoError("read", path, errno));
      }
    }
    buf.resize(got);
    feeds += static_cast<size_t>(std::count(buf.begin(), buf.end(), '\n'));
    if (!content) {
      size_t i = buf.size();
      while (i > 0 && buf[i - 1] == '\n') {
        --i;
      }
      trailing += buf.size() - i;
      content = i > 0;
    }
    held += buf.size();
    chunks.push_back(std::move(buf));
  }

  std::string b;
  b.reserve(held);
  for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) {
    b += *it;
  }
  size_t end = b.size();
  while (end > 0 && b[end - 1] == '\n') {
    --end;
  }

  LogTail out;
  if (end == 0 || want == 0) {
    out.truncated = end > 0;
    return out;
  }
  // Rows from the last backwards; a carriage return stays part of its row.
  std::vector<std::string_view> rows;
  size_t pos = end;
  bool more = true;
  while (rows.size() < want) {
    const void* lf = pos > 0 ? ::memrchr(b.data(), '\n', pos) : nullptr;
    if (lf == nullptr) {
      rows.emplace_back(b.data(), pos);
      more = false;
      break;
    }
    size_t p = static_cast<size_t>(static_cast<const char*>(lf) - b.data());
    rows.emplace_back(b.data() + p + 1, pos - p - 1);
    pos = p;
  }
  out.truncated = more;
  out.lines.reserve(rows.size());
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    if (it->size() > maxLine) {
      out.lines.emplace_back(std::string(it->substr(0, maxLine)) + "…");
    } else {
      out.lines.emplace_back(*it);
    }
  }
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
  base::Json lines = base::Json::array();
  bool truncated = false;
  if (tail) {
    for (auto& l : tail->lines) {
      lines.push_back(std::move(l));
    }
    truncated = tail->truncated;
  }
  base::Json j;
  j["checked_at"] = base::rfc3339(std::chrono::system_clock::now());
  j["lines"] = std::move(lines);
  j["path"] = path;
  j["truncated"] = truncated;
  j["type"] = kind;
  return api::writeJSON(200, j);
}

}  // namespace host

}  // namespace agent
