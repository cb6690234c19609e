#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/host/log_tail.h"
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

}  // namespace agent
