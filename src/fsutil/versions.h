#pragma once

#include <string>
#include <string_view>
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

// Moves a legacy P + ".versions" directory into VersionsDir(P): in one rename
// when VersionsDir(P) does not exist yet, else entry by entry. A name present
// on both sides is left in the legacy directory and its removal then fails;
// that error returns on every call until the clash is cleared by hand. Success
// when there is nothing to migrate (also when P's base name is hidden).
base::Result<void> MigrateLegacyVersions(const std::string& path);

// Saves P's current content as a new version (deduplicated against the newest)
// and prunes to keep. Returns the version path, "" when P does not exist.
base::Result<std::string> BackupVersioned(const std::string& path, int keep);

// What saving content as P's new version takes, when the caller does the
// writing (the nginx change does, so that a change that does not take leaves
// no version behind).
struct VersionPlan {
  // The version that holds content: the newest one when it already does
  // (nothing to write), else the new one to write.
  std::string path;
  bool write = false;
  // Versions beyond keep once the new one is written, with their hidden
  // companions, to remove after it.
  std::vector<std::string> prune;
};
// Plans BackupVersioned for content as P's current bytes. Migrates a legacy
// directory first, as every reader does.
// dedupe false plans a new version even when the newest holds content.
base::Result<VersionPlan> planVersion(const std::string& path, std::string_view content, int keep,
                                      bool dedupe = true);
// The modes of a version file and of a version directory.
inline constexpr unsigned kVersionFileMode = 0600;
inline constexpr unsigned kVersionDirMode = 0700;

// Versions of P, newest first.
base::Result<std::vector<VersionEntry>> ListVersions(const std::string& path);

// The content of one version. Errors: "版本名无效" (kInvalid), "版本不存在" (kNotFound).
base::Result<std::string> ReadVersion(const std::string& path, const std::string& name);

// A hidden file kept beside one version (dir/.NAME.tag): not listed as a
// version, removed when its version is pruned. Pure.
std::string CompanionPath(const std::string& versionPath, std::string_view tag);

// Pieces of BackupVersioned, callable on their own.

// Keeps the keep newest versions in dir (by name) and removes the others with
// their companions; other hidden entries and subdirectories are never
// touched. Failures are ignored.
void pruneVersions(const std::string& dir, int keep);
// Four lower-case hexadecimal digits from the cryptographic random source.
std::string randSuffix();
// The time part of a version name, UTC with truncated milliseconds:
// "20250314T093015.123".
std::string versionStamp(base::SysTime t);
// Everything from the last "." of the final path element, or "".
std::string_view pathExt(std::string_view path);

}  // namespace fsutil
