#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/nginx/conf_view.h"
#include "base/error.h"
#include "base/process.h"
#include "base/runner.h"

namespace agent::nginx {

// A candidate state of the managed directory that nginx tests without the
// live configuration ever holding it, and without privileges beyond running
// nginx: the whole configuration is written anew into a private temporary
// directory (the tree) with every `include` pointing into the tree, and
// `nginx -t -c TREE/MAIN` tests that. No reload, by anyone, can pick it up.
//
// The tree holds:
//   conf/MAIN      the main file;
//   conf/NAME      a symbolic link to CONF_PREFIX/NAME for every other entry of
//                  the main file's directory: `-c` makes conf/ nginx's
//                  configuration prefix, against which nginx resolves the
//                  relative paths of certificates, password files and the like;
//   files/PATH     each file that an include reaches (PATH absolute), as the
//                  candidate has it: the managed directory's entries as set,
//                  hidden files empty, the rest as on disk.
// Only the argument of each include is rewritten, in place, so every other
// byte and every line number stays what nginx would see in the real files;
// nginx's messages name tree paths, which test() turns back into real ones.
//
// Reading and writing are two steps, so that the configuration is read under
// the change lock and the tree written after it is released:
//
//   Candidate c(mainConf, confDir);
//   c.set(...);
//   { Change lock(nginx); c.read(); }   // the files in force, in memory
//   c.write();                          // the tree, no lock held
//   c.test(runner, exe);
//
// The tree is scratch: its files are written plainly, never flushed to disk,
// and removed with the object.
class Candidate {
 public:
  // mainConf: nginx's main configuration file (absolute); confDir: the
  // managed directory.
  Candidate(std::string mainConf, std::string confDir)
      : mainConf_(std::move(mainConf)), confDir_(std::move(confDir)) {}
  Candidate(Candidate&& other) noexcept;
  Candidate& operator=(Candidate&&) = delete;
  ~Candidate();

  // Sets the entry name (one path element) of the managed directory to
  // content, or removes it when content is nullopt.
  void set(const std::string& name, std::optional<std::string> content);
  // Makes the file at path (outside the managed directory) read as empty,
  // as if it had been removed.
  void hide(const std::string& path);

  // Reads every file that nginx reaches from the main file through its
  // includes, as the candidate has it, and keeps the tree's files in memory,
  // their includes rewritten. Makes the tree's directory under the
  // temporary directory (TMPDIR, else /tmp) and writes nothing into it. Run
  // it after the last set and hide, under the change lock: the files on disk
  // are then those in force, and nothing of a change can come between two
  // of them. Errors: a file cannot be read, or the directory cannot be made.
  base::Result<void> read();

  // Writes the tree that read() prepared; needs no lock, and what it writes
  // does not depend on the files as they are by then. Errors: the tree
  // cannot be written.
  base::Result<void> write();

  // `nginxExe -t -c TREE/conf/MAIN` through runner, after write(); paths in
  // the tree that nginx's output names are the real ones (see
  // restoreTreePaths).
  base::RunResult test(base::Runner& runner, const std::string& nginxExe) const;

 private:
  // A file or directory of the tree: its path and, for a file, its bytes, as
  // spans of arena_.
  struct TreeEntry {
    size_t path = 0;
    size_t pathSize = 0;
    size_t content = 0;
    size_t contentSize = 0;
    bool directory = false;
  };
  std::string_view span(size_t at, size_t size) const {
    return std::string_view(arena_).substr(at, size);
  }

  std::string mainConf_;
  std::string confDir_;
  ConfView::Entries entries_;
  std::vector<std::string> hidden_;
  std::string root_;  // the tree's directory, once read() made it
  // The paths and bytes of every entry, one after another: megabytes at
  // 10,000 routes, held as one block that goes back to the system whole
  // rather than as thousands of small ones.
  std::string arena_;
  std::vector<TreeEntry> tree_;
  bool written_ = false;
};

// One file with the argument of each include rewritten to point into the
// tree, and the absolute patterns it named.
struct RewrittenIncludes {
  std::string text;
  std::vector<std::string> patterns;
};

// Rewrites every `include ARG;` statement of text (two words and ";", in any
// block): ARG made absolute as nginx makes it (a relative one is taken
// against confPrefix, which ends with "/"), put behind filesRoot and written
// as a double-quoted word in ARG's place, followed by as many line feeds as
// ARG held so that no line moves. Everything else stays byte for byte. Pure.
RewrittenIncludes rewriteIncludes(std::string_view text, std::string_view confPrefix,
                                  std::string_view filesRoot);

// nginx's output about a tree at root with its paths turned back into the
// real ones: "ROOT/files/P" names P and "ROOT/conf/NAME" names
// confPrefix + NAME (so ROOT/conf/MAIN is the main file). Pure.
std::string restoreTreePaths(std::string_view output, std::string_view root,
                             std::string_view confPrefix);

}  // namespace agent::nginx
