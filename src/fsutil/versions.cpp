#include "fsutil/versions.h"

namespace fsutil {

std::string VersionsDir(const std::string& path) { return path; }
base::Result<void> MigrateLegacyVersions(const std::string&) { return {}; }
base::Result<std::string> BackupVersioned(const std::string&, int) { return std::string(); }
base::Result<std::vector<VersionEntry>> ListVersions(const std::string&) {
  return std::vector<VersionEntry>{};
}
base::Result<std::string> ReadVersion(const std::string&, const std::string&) {
  return base::fail(base::Error::notFound("版本不存在"));
}

}  // namespace fsutil
