#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/nginx/nginx.h"
#include "base/error.h"
#include "base/mutex.h"

namespace agent::nginx {

// What files were before a change: each one's bytes and mode, or its absence.
class Snapshot {
 public:
  // Records path as it is now. A file that exists but cannot be read fails
  // (it could not be put back); a path already recorded is kept as first seen.
  base::Result<void> add(const std::string& path);
  bool holds(const std::string& path) const;
  // Puts every file back byte for byte with its mode, or removes the ones
  // that did not exist. Every file is attempted; each failure is logged and
  // the first is returned.
  base::Result<void> restore() const;
  bool empty() const { return files_.empty(); }

 private:
  struct File {
    std::string path;
    std::optional<std::string> content;  // nullopt: the file did not exist
    mode_t mode = 0;
  };
  std::vector<File> files_;
};

// The one way a change of nginx's configuration is made: it holds the change
// lock for its whole life, records every file it is told it will touch before
// the caller writes them, and puts them all back unless committed.
//
//   Change change(nginx);
//   change.track(a); change.track(b);    // before writing them
//   ...write a and b...
//   if (auto r = change.test(); !r) return r;   // the destructor restores
//   if (auto r = change.reload(); !r) return r; // see reload()
//   change.commit();
//
// A restore after a reload was attempted reloads again, so nginx serves the
// files that are back. Restore failures are logged, never dropped silently.
//
// For the thread-safety analysis a Change is a scoped lock of the change
// lock, so calling what must not run under it (Nginx::revert) while a Change
// lives is an error.
class SCOPED_CAPABILITY Change {
 public:
  explicit Change(Nginx& nginx) ACQUIRE(nginx.changeMu_);
  ~Change() RELEASE();

  Change(const Change&) = delete;
  Change& operator=(const Change&) = delete;

  // Records path before the caller writes it. Errors: the file exists and
  // cannot be read.
  base::Result<void> track(const std::string& path);
  // The configuration test of the files as they are now.
  base::Result<void> test();
  // Asks nginx to load the configuration and waits for the outcome. When the
  // running master refuses it, every tracked file is put back and nginx
  // reloaded again before the error returns (refused() is then true): a file
  // the master cannot load would block every later change. When no master
  // could be told, the files stay as written for the caller to decide.
  base::Result<void> reload();
  // The last reload was refused by the running master and the files are back.
  bool refused() const { return refused_; }
  // Puts every tracked file back now (reloading again when a reload was
  // attempted); the change then holds nothing more to restore.
  void restore();
  // Keeps the files as written; returns what they were before, for a later
  // compensating change (see Nginx::revert).
  Snapshot commit();

 private:
  Nginx& nginx_;
  base::MutexLock lock_;
  Snapshot snapshot_;
  bool reloaded_ = false;
  bool refused_ = false;
  bool done_ = false;
};

}  // namespace agent::nginx
