#pragma once

#include <cstddef>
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

struct LogTail {
  std::vector<std::string> lines;  // oldest first, without line ends
  bool truncated = false;          // the file holds more lines than returned
};

// The last `lines` lines of the file, read backwards from its end in chunks
// of 32768 bytes until enough line feeds are held. Line feeds at the end of
// the file are ignored; a line longer than maxLine bytes is cut to maxLine
// bytes and "…" appended. Bytes appended while reading are not returned.
// Errors: open, stat and read failures (kind kNotFound for a missing file,
// kPermission for lack of permission).
base::Result<LogTail> tailFile(const std::string& path, int lines, size_t maxLine);

}  // namespace agent
