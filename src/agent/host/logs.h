#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// The tail of nginx's access and error logs.
namespace agent {

// The log file of kind ("access" or "error") to read; never empty. Asks nginx
// for its effective configuration (nginxExe -T, when nginxExe is not empty)
// and takes the first usable path of access_log or error_log; otherwise the
// file kind + ".log" in $ZENTROP_AGENT_NGINX_LOG_DIR (trimmed), or in
// /var/log/nginx when that is empty.
std::string nginxLogPath(std::optional<std::string_view> dump, std::string_view kind,
                         std::string_view logDir);

// The first absolute path that directive is set to at the start of a line of
// an nginx -T dump, skipping off, stderr and paths built from variables;
// "" when none qualifies.
std::string logPathFromDump(std::string_view dump, std::string_view directive);

// The last lines of a file: views into the bytes read from its end.
struct LogTail {
  struct Line {
    // At most maxLine bytes of the line, without its line end.
    std::string_view text;
    // The line is longer than maxLine: it is shown as text followed by "…".
    bool cut = false;
  };
  std::vector<Line> lines;        // oldest first
  bool truncated = false;         // the file holds more lines than returned
  std::unique_ptr<char[]> bytes;  // what lines view
};

// The last `lines` lines of the file, read backwards from its end in blocks
// (the first sized for lines of about 128 bytes, each next one twice as
// large) until enough line feeds are held, and split in place. Line feeds at
// the end of the file are ignored; a carriage return stays part of its line;
// a line longer than maxLine bytes is cut to maxLine bytes (a cut may fall
// inside a UTF-8 sequence). Bytes appended while reading are not returned.
// Errors: open, stat and read failures (kind kNotFound for a missing file,
// kPermission for lack of permission).
base::Result<LogTail> tailFile(const std::string& path, int lines, size_t maxLine);

// The body of the log tail's reply, written straight from the tail's bytes:
// {"checked_at","lines","path","truncated","type"} in the agent's JSON form
// (base::encodeJSON), a cut line followed by "…", and a closing line feed.
std::string logTailReplyBody(std::string_view checkedAt, const LogTail& tail, std::string_view path,
                             std::string_view kind);

}  // namespace agent
