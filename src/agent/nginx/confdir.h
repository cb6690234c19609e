#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/server.h"
#include "base/error.h"

namespace agent {

// The transient file that proves a candidate directory is loaded by nginx.
inline constexpr const char* kProbeFileName = "zentrop-probe.conf";

// Finds the directory whose files nginx really loads. binary is the
// executable to start from (see nginxBinaryPath; paths.procDir serves the
// process lookup). Sweeps paths.nginxFixedDirs for legacy version
// directories, reads the loaded files from nginx -T and proves each candidate
// by writing a probe server file that nginx must accept and list. The probe
// file never outlives a call. Detections run one at a time process-wide.
// Errors carry the user-facing message.
base::Result<std::string> detectNginxConfDir(const std::string& binary, const HostPaths& paths);

// The directories of the files listed by nginx -T ("# configuration file
// PATH:" lines), distinct, without ".", in trial order: directories holding a
// .conf file with "server_name" first, each group in ascending byte order.
std::vector<std::string> nginxConfCandidates(std::string_view dumpOutput);

// text trimmed; when longer than limit bytes, "…（已截断）" and its last
// limit bytes (cut on bytes, not characters).
std::string tailText(std::string_view text, size_t limit);

// Some non-directory *.conf entry of dir contains "server_name".
bool dirHasVhostConf(const std::string& dir);

// Removes the managed (marker-bearing) zentrop .conf files that a failed
// nginx test names; everything else stays. Failures are ignored.
void cleanupLegacyZentropConf(std::string_view nginxTestOutput);

// Moves every legacy "NAME.versions" directory of dir (not hidden) into the
// current hidden layout. Failures are ignored.
void migrateLegacyVersionDirs(const std::string& dir);

// Migrates the legacy version directories that a failed nginx run names by
// absolute path; true when at least one migration call succeeded.
bool migrateVersionDirsFromNginxOutput(std::string_view output);

}  // namespace agent
