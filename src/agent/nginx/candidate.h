#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace agent::nginx {

// A candidate state of the managed directory that nginx can test without the
// live configuration ever holding it: a private copy of the directory in a
// temporary directory, changed there, and shown over the real directory only
// inside the mount namespace of the one `nginx -t` that tests it. No reload,
// by anyone, can pick it up. The copy is removed with the object.
class Candidate {
 public:
  // Copies confDir (regular files with their modes, symbolic links as links,
  // subdirectories) into a fresh temporary directory. Version directories
  // (names ending ".versions") are left out, as the configuration test moves
  // them aside. Run it under the change lock for a consistent copy.
  static base::Result<Candidate> copyOf(const std::string& confDir);

  Candidate(Candidate&& other) noexcept;
  Candidate& operator=(Candidate&&) = delete;
  ~Candidate();

  // Sets the file name (one path element) of the copy to content, or removes
  // it when content is nullopt.
  base::Result<void> set(const std::string& name, const std::optional<std::string>& content);
  // Makes the file at path (outside the managed directory) read as empty
  // during the test, as if it had been removed.
  void hide(const std::string& path);

  // `nginxExe -t` with the copy over the managed directory. A run that could
  // not start (the namespace or a mount could not be set up) has started
  // false and the reason in startError.
  base::RunResult test(const std::string& nginxExe) const;

 private:
  Candidate(std::string root, std::string confDir)
      : root_(std::move(root)), confDir_(std::move(confDir)) {}
  std::string copyDir() const;

  std::string root_;  // the temporary directory: copy/ and empty
  std::string confDir_;
  std::vector<std::string> hidden_;
};

}  // namespace agent::nginx
