#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/api/route.h"
#include "agent/config.h"
#include "agent/frps/dashboard.h"
#include "agent/nginx/dump.h"
#include "base/mutex.h"
#include "base/runner.h"

namespace agent::frps {

// frps on this host: installation from checksum-verified release archives,
// control through the service manager, and its configuration file.
class Frps {
 public:
  // runner runs systemctl, journalctl, pgrep and pkill.
  Frps(const Config& cfg, const HostPaths& paths, base::Runner& runner);

  api::RouteTable routes();

  api::Reply install(const api::Request& req);
  api::Reply action(const api::Request& req);
  api::Reply putConfig(const api::Request& req);
  api::Reply config(const api::Request& req);

  // frps as the metrics report it: whether the executable exists, its
  // version (asked again only when the executable changed), whether the
  // service is active (asked of the service manager at most every 10 s) and,
  // when its configuration sets a dashboard on loopback, the dashboard's
  // figures (asked each time, within 1 s).
  struct Observed {
    bool installed = false;
    std::string version;  // trimmed `frps --version`; "" when unknown
    bool active = false;
    // nullopt: no dashboard configured, or one off loopback (never asked).
    std::optional<ObservedDashboard> dashboard;
  };
  Observed observed() EXCLUDES(observedMu_);

 private:
  const std::string binary_;
  const std::string configPath_;
  const std::string dataDir_;
  const std::string unitPath_;
  const std::string releaseBase_;
  // Accepted accelerator prefixes; empty: the built-in ones.
  const std::vector<std::string> proxies_;
  // How long the origin's checksum file may take before the origin counts
  // as unreachable.
  const std::chrono::milliseconds checksumTimeout_;
  base::Runner& runner_;
  // Serialises installations (two of one version share a work directory).
  base::Mutex installMu_;
  // Serialises configuration uploads (the backup is one level deep).
  base::Mutex configMu_;
  // Guards what observed() keeps (leaf lock).
  base::Mutex observedMu_;
  std::optional<std::pair<nginx::Stamp, std::string>> version_ GUARDED_BY(observedMu_);
  std::optional<std::chrono::steady_clock::time_point> activeAt_ GUARDED_BY(observedMu_);
  bool active_ GUARDED_BY(observedMu_) = false;
  // The dashboard address last refused, logged once per address.
  std::string dashboardRefused_ GUARDED_BY(observedMu_);
};

}  // namespace agent::frps
