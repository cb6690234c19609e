#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

namespace fsutil {

// One stored version of a managed file.
struct VersionEntry {
  std::string Name;
  int64_t Size = 0;
  base::SysTime CreatedAt;  // modification time of the version file
};

// dir(P) + "/." + base(P) + ".versions". Pure.
std::string VersionsDir(const std::string& path);

// Moves a legacy P + ".versions" directory into VersionsDir(P).
base::Result<void> MigrateLegacyVersions(const std::string& path);

// Saves P's current content as a new version (deduplicated against the newest)
// and prunes to keep. Returns the version path, "" when P does not exist.
base::Result<std::string> BackupVersioned(const std::string& path, int keep);

// Versions of P, newest first.
base::Result<std::vector<VersionEntry>> ListVersions(const std::string& path);

// The content of one version. Errors: "版本名无效" (kInvalid), "版本不存在" (kNotFound).
base::Result<std::string> ReadVersion(const std::string& path, const std::string& name);

}  // namespace fsutil
