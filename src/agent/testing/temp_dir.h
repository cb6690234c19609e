/*
 * Gives each test its own directory: the constructor makes a unique one with mkdtemp from the tag
 * and $TMPDIR (or /tmp), the destructor deletes the whole tree, and sub or operator/ join a
 * relative path onto it.
 */
#pragma once

// Test-only: a fresh directory under $TMPDIR (or /tmp), removed with its
// contents when the object goes.

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace agent::testing {

class TempDir {
 public:
  explicit TempDir(const std::string& tag = "zentrop-test") {
    const char* tmp = ::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + tag + "-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    // On failure path_ stays empty, so sub("x") yields "/x" and the destructor removes nothing.
    if (::mkdtemp(buf.data()) != nullptr) {
      path_ = buf.data();
      ::chmod(path_.c_str(), 0755);
    }
  }
  ~TempDir() {
    if (!path_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(path_, ec);
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string sub(std::string_view rel) const { return path_ + "/" + std::string(rel); }
  std::string operator/(std::string_view rel) const { return sub(rel); }

 private:
  std::string path_;
};

}  // namespace agent::testing
