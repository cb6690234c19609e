#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace agent::nginx {

// The files of nginx's configuration as they are on disk, except in the
// managed directory, whose entries a candidate sets or removes, and in the
// files a candidate hides, which read as empty. It answers what nginx's
// `include` would reach and what it would read.
class ConfView {
 public:
  // The content of one entry of the managed directory, or nullopt: removed.
  using Entries = std::map<std::string, std::optional<std::string>>;

  // managedDir must exist; entries are keyed by file name (one path
  // element). A file of hidden is recognised by its path or its identity.
  // Legacy version directories of the managed directory ("NAME.versions",
  // not hidden), which nginx's test has moved aside before it runs, are
  // absent. Errors: managedDir cannot be examined.
  static base::Result<ConfView> open(const std::string& managedDir, Entries entries,
                                     const std::vector<std::string>& hidden);

  // The paths an include of the absolute pattern reaches, as nginx's include
  // finds them: a pattern without "*", "?" or "[" is that one path, whether
  // it exists or not; any other expands like glob(3) with no flags (sorted;
  // names starting with "." only where the pattern says so; no match, no
  // path). Errors: the expansion failed for another reason than no match.
  base::Result<std::vector<std::string>> expand(const std::string& pattern) const;

  // What nginx finds at path.
  struct Found {
    enum Kind { kAbsent, kFile, kDirectory } kind = kAbsent;
    std::string content;  // of a file
  };
  // Errors: path exists and cannot be read, or is neither a file nor a
  // directory.
  base::Result<Found> read(const std::string& path) const;

 private:
  struct Id {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const Id&) const = default;
  };
  ConfView(std::string managedDir, Id managed, Entries entries, std::vector<Id> hidden,
           std::vector<std::string> hiddenPaths)
      : managedDir_(std::move(managedDir)),
        managed_(managed),
        entries_(std::move(entries)),
        hidden_(std::move(hidden)),
        hiddenPaths_(std::move(hiddenPaths)) {}
  static std::optional<Id> idOf(const char* path);
  // The name of path's entry when path lies directly in the managed
  // directory, else nullopt.
  std::optional<std::string> managedName(std::string_view path) const;
  // name is an entry of the managed directory that the view leaves out.
  bool legacyVersionDir(const std::string& name) const;

  // glob(3)'s directory and status callbacks, answering for the view that
  // expand() runs on this thread.
  static void* globOpendir(const char* path);
  static struct dirent* globReaddir(void* dir);
  static void globClosedir(void* dir);
  static int globStat(const char* path, struct stat* st);
  static int globLstat(const char* path, struct stat* st);
  int statPath(const char* path, struct stat* st, bool follow) const;

  std::string managedDir_;
  Id managed_;
  Entries entries_;
  std::vector<Id> hidden_;
  std::vector<std::string> hiddenPaths_;
};

}  // namespace agent::nginx
