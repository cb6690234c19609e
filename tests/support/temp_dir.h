#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

// Test support shared by the unit and end-to-end tests (the
// zentrop_test_support library; include as "support/xxx.h").
namespace support {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the object goes away. Mode 0755 so that nginx workers (www-data) can
// traverse it. Throws when the directory cannot be made.
class TempDir {
 public:
  explicit TempDir(const std::string& tag = "zentrop-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + rel.
  std::string sub(std::string_view rel) const { return path_ + "/" + std::string(rel); }
  std::string operator/(std::string_view rel) const { return sub(rel); }

 private:
  std::string path_;
};

// Small file helpers for tests: failures show in the returned value; they
// never throw.

// Writes content to path (creating missing parent directories) and sets
// mode; false when any step fails.
bool writeFile(const std::string& path, const std::string& content, unsigned mode = 0644);
// The whole file, or "" when it cannot be read.
std::string readFile(const std::string& path);
bool fileExists(const std::string& path);
// The permission bits (07777) of path, following links; 0 when it cannot be
// examined.
unsigned fileMode(const std::string& path);
// Creates path and its missing parents (mode 0755).
bool makeDirs(const std::string& path);
// Every entry under the directories, hidden ones included, with its content
// ("<dir>" for a directory); a directory that cannot be read adds nothing.
std::map<std::string, std::string> fileTree(const std::vector<std::string>& dirs);

}  // namespace support
