#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/config.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/runner.h"

namespace agent {

// The transient file that proves a candidate directory is loaded by nginx.
inline constexpr const char* kProbeFileName = "zentrop-probe.conf";

// Finds the directory whose files nginx really loads. binary is the
// executable to start from (see nginxBinaryPath; paths.procDir serves the
// process lookup); runner runs every nginx command. Sweeps paths.nginxFixedDirs for legacy version
// directories, reads the loaded files from nginx -T and proves each candidate
// by writing a probe server file that nginx must accept and list. The probe
// file never outlives a call. Detections run one at a time process-wide.
// Errors carry the user-facing message.
base::Result<std::string> detectNginxConfDir(base::Runner& runner, const std::string& binary,
                                             const HostPaths& paths);

// The directories of the files listed by nginx -T ("# configuration file
// PATH:" lines), distinct, without ".", in trial order: directories holding a
// .conf file with "server_name" first, each group in ascending byte order.
std::vector<std::string> nginxConfCandidates(std::string_view dumpOutput);

// Some non-directory *.conf entry of dir contains "server_name".
bool dirHasVhostConf(const std::string& dir);

// Removes the managed (marker-bearing) zentrop .conf files that a failed
// nginx test names; everything else stays. Failures are ignored.
void cleanupLegacyZentropConf(std::string_view nginxTestOutput);

// Moves every legacy "NAME.versions" directory of dir (not hidden) into the
// current hidden layout. Failures are ignored.
void migrateLegacyVersionDirs(const std::string& dir);

// Migrates the legacy version directories that a failed nginx run names by
// absolute path; true when at least one migration call succeeded.
bool migrateVersionDirsFromNginxOutput(std::string_view output);

namespace nginx {

// The managed directory: the configured one, else the one detected (once) from
// what nginx really loads. Its own lock guards the value only; detections run
// outside it.
class ConfDir {
 public:
  // Runs a detection inside a change (see Nginx): detection writes a probe
  // file nginx reads and reloads nginx, which only a change may do.
  using InChange =
      std::function<base::Result<std::string>(const std::function<base::Result<std::string>()>&)>;

  // nginxPath: the executable detection starts from (see Nginx::path);
  // runner runs the detection's nginx commands; inChange, when given, holds
  // the change lock around each detection.
  ConfDir(std::string configured, std::string dataDir, HostPaths paths, base::Runner& runner,
          std::function<std::string()> nginxPath, InChange inChange = {});
  ~ConfDir();

  ConfDir(const ConfDir&) = delete;
  ConfDir& operator=(const ConfDir&) = delete;

  // The managed directory, or "" while it is not yet known.
  std::string current() const EXCLUDES(mu_);
  // The managed directory; while unknown it is detected (inside a change),
  // stored, created and noted in dataDir/nginx_conf_dir. Errors carry the
  // user-facing message.
  base::Result<std::string> resolve() EXCLUDES(mu_);
  // Runs resolve (which calls resolve() in whatever frame it needs) in the
  // background (once).
  void preload(std::function<base::Result<std::string>()> resolve);
  // Waits for the background resolution.
  void waitPreload();

 private:
  const std::string dataDir_;
  const HostPaths paths_;
  base::Runner& runner_;
  const std::function<std::string()> nginxPath_;
  const InChange inChange_;
  // resolve() under the change lock: the value is looked at once more, as
  // another detection may have ended while this one waited for the lock.
  base::Result<std::string> resolveNow() EXCLUDES(mu_);
  mutable base::Mutex mu_;
  std::string dir_ GUARDED_BY(mu_);
  std::thread preloadThread_;
};

}  // namespace nginx

}  // namespace agent
