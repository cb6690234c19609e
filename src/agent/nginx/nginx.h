#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/api/route.h"
#include "agent/config.h"
#include "agent/nginx/change.h"
#include "agent/nginx/confdir.h"
#include "base/error.h"

namespace agent {

// The configured executable if usable, else the executable of a running nginx
// process found under procDir, else "". An empty configured value performs
// only the process lookup.
//
// Usable: the trimmed text is not empty and either is an absolute path that
// exists (any kind of file) or a name found on PATH. The trimmed text itself
// is returned, so a bare name stays a bare name. The process lookup walks
// procDir in name order and returns the exe link target of the first process
// whose comm is exactly "nginx" and whose target mentions nginx in any case.
std::string nginxBinaryPath(const std::string& configured, const std::string& procDir = "/proc");

// A process (numeric entry of procDir) whose comm is exactly "nginx" exists.
bool nginxRunning(const std::string& procDir = "/proc");

// What `path -v` reports after "nginx version: ", or its whole trimmed output
// (possibly empty) when the marker is missing. The exit status is ignored.
std::string nginxVersion(const std::string& path);

// Extracts the version from `nginx -v` output (see nginxVersion).
std::string parseNginxVersion(std::string_view output);


// The result of one nginx probe.
struct NginxProbe {
  bool OK = false;
  bool Missing = false;
  bool Running = false;
  std::string Path;
  std::string Version;
  std::string Error;
};

namespace nginx {

// nginx as this agent uses it: finding the executable, the cached probe, the
// configuration test, the reload, the managed directory, and the change lock
// that every change of nginx's configuration holds (see Change).
class Nginx {
 public:
  Nginx(const Config& cfg, const HostPaths& paths);

  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  // The configured executable if usable, else the first install path that
  // exists, else a running nginx's executable; "" when there is none.
  std::string path() const;

  // The probe, shared by concurrent callers and kept for 30 s.
  NginxProbe probe();
  void invalidateProbe();

  // `nginx -t` of the configuration as it is now (legacy version directories
  // in the managed directory moved aside first).
  base::Result<void> test();
  // `nginx -s reload`.
  base::Result<void> reload();
  // The output of a successful `nginx -T`; nullopt when there is no
  // executable or the run fails.
  std::optional<std::string> dump();

  // A compensating change after a committed one turned out not to work (a
  // check that runs after the change lock was released): puts the snapshot's
  // files back and reloads, under the change lock.
  base::Result<void> revert(const Snapshot& before);

  ConfDir& confDir() { return confDir_; }
  const ConfDir& confDir() const { return confDir_; }

  // POST /api/v1/nginx/reload and POST /api/v1/nginx/install.
  api::RouteTable routes();
  api::Reply reloadHandler(const api::Request& req);
  api::Reply installHandler(const api::Request& req);

 private:
  friend class Change;

  const std::string configured_;
  const HostPaths paths_;
  ConfDir confDir_;

  // Guards the probe cache (leaf lock); held for a whole probe so that
  // concurrent callers wait for one probe and share its result.
  std::mutex probeMu_;
  std::optional<std::chrono::steady_clock::time_point> probeAt_;  // GUARDED_BY(probeMu_)
  NginxProbe probe_;                                               // GUARDED_BY(probeMu_)

  // The change lock: held by every Change for its whole life.
  std::mutex changeMu_;
};

}  // namespace nginx

}  // namespace agent
