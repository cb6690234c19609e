#pragma once

#include "agent/testing/temp_dir.h"

// Test helpers for the frps and status tests: a private temporary directory
// and stand-in systemctl, journalctl, pgrep and pkill first on PATH.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"

namespace agent::testing {

inline void writeFile(const std::string& path, const std::string& content, unsigned mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline unsigned fileMode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Stand-in host tools in dir, put first on PATH for the object's lifetime.
// Each call appends one line "tool arg1 arg2 ..." to the call log, then runs
// the answer script with $cmd holding that line; the answer decides output
// and exit status (default: no output, status 0).
class StandIns {
 public:
  explicit StandIns(std::string dir,
                    std::initializer_list<const char*> tools = {"systemctl", "journalctl",
                                                                 "pgrep", "pkill"})
      : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    writeFile(log(), "");
    answer({});
    for (const char* tool : tools) {
      addTool(tool);
    }
    const char* old = std::getenv("PATH");
    oldPath_ = old ? old : "/usr/bin:/bin";
    ::setenv("PATH", (dir_ + ":" + oldPath_).c_str(), 1);
  }
  ~StandIns() { ::setenv("PATH", oldPath_.c_str(), 1); }
  StandIns(const StandIns&) = delete;
  StandIns& operator=(const StandIns&) = delete;

  // A recording script at path (for programs called by absolute path).
  void addScript(const std::string& path) {
    writeFile(path,
              "#!/bin/sh\n"
              "cmd=\"${0##*/} $*\"; cmd=\"${cmd% }\"\n"
              "printf '%s\\n' \"$cmd\" >> '" + log() + "'\n"
              ". '" + dir_ + "/answers.sh'\n"
              "exit 0\n",
              0755);
  }

  // Answers by exact call line: {"systemctl is-active --quiet frps", "exit 3"}.
  void answer(const std::vector<std::pair<std::string, std::string>>& cases) {
    std::string s = "case \"$cmd\" in\n";
    for (const auto& [call, body] : cases) {
      s += "  \"" + call + "\")\n" + body + "\n  ;;\n";
    }
    s += "esac\n";
    writeFile(dir_ + "/answers.sh", s);
  }

  void clearCalls() { writeFile(log(), ""); }

  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    const std::string text = readFile(log());
    for (auto line : base::split(text, '\n')) {
      if (!line.empty()) {
        out.emplace_back(line);
      }
    }
    return out;
  }

 private:
  std::string log() const { return dir_ + "/calls.log"; }
  void addTool(const char* name) { addScript(dir_ + "/" + name); }

  std::string dir_;
  std::string oldPath_;
};

}  // namespace agent::testing
