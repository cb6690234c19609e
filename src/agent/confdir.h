#pragma once

#include <string>
#include <string_view>

#include "agent/server.h"
#include "base/error.h"

namespace agent {

// Finds the directory whose files nginx really loads, proving each candidate
// with a probe file. binary is the executable to start from (see
// nginxBinaryPath). Detections run one at a time process-wide.
base::Result<std::string> detectNginxConfDir(const std::string& binary, const HostPaths& paths);

// text trimmed; when longer than limit bytes, "…（已截断）" and its last limit bytes.
std::string tailText(std::string_view text, size_t limit);

bool dirHasVhostConf(const std::string& dir);
void cleanupLegacyZentropConf(std::string_view nginxTestOutput);
void migrateLegacyVersionDirs(const std::string& dir);
bool migrateVersionDirsFromNginxOutput(std::string_view output);

}  // namespace agent
