#include "agent/host/logs.h"

#include <re2/re2.h>

#include <optional>

#include "agent/host/host.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "base/timefmt.h"

namespace agent {

namespace {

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
  // Up to 2000 lines of 4 KiB: the reply is written over the bytes read,
  // without a Json value in between.
  return api::jsonTextReply(200, logTailReplyBody(base::rfc3339(std::chrono::system_clock::now()),
                                                  tail ? std::move(*tail) : LogTail{}, path, kind));
}

}  // namespace host

}  // namespace agent
