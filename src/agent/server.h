#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/api/message.h"
#include "agent/api/route.h"
#include "base/error.h"
#include "base/json.h"
#include "base/version.h"
#include "sysinfo/stats.h"

namespace agent {

inline constexpr const char* kAgentVersion = base::kAgentVersion;
inline constexpr const char* kServiceName = "zentrop-agent";
// Every file the agent writes into nginx's configuration begins with this line.
inline constexpr const char* kManagedMarker = "# Managed by zentrop-agent. Do not edit.\n";
// A file counts as managed when its content begins with this.
inline constexpr const char* kManagedPrefix = "# Managed by zentrop-agent.";

// The agent's settings, filled once at start-up.
struct Config {
  std::string ListenAddr;
  bool AllowRemote = false;
  std::string Token;
  std::string NginxConfDir;  // empty: not yet known, detected on demand
  std::string NginxBinary;
  std::string CertsDir;
  std::string FrpsConfigPath;
  std::string FrpsBinary;
  std::string DataDir;
};

// Fixed host locations. Production uses the defaults; unit tests point them
// into a temporary directory.
struct HostPaths {
  // Limit state, password files and the China list live here whatever
  // DataDir says.
  std::string stateDir = "/var/lib/zentrop-agent";
  std::string tlsDir = "/etc/zentrop-agent/tls";
  std::string frpsUnitPath = "/etc/systemd/system/frps.service";
  std::string procDir = "/proc";
  std::vector<std::string> nginxInstallPaths = {
      "/www/server/nginx/sbin/nginx", "/usr/local/nginx/sbin/nginx", "/usr/sbin/nginx"};
  // Swept for legacy version directories before detection.
  std::vector<std::string> nginxFixedDirs = {"/etc/nginx/sites-enabled", "/etc/nginx/conf.d",
                                             "/etc/nginx"};
};

// The result of one nginx probe.
struct NginxProbe {
  bool OK = false;
  bool Missing = false;
  bool Running = false;
  std::string Path;
  std::string Version;
  std::string Error;
};

// The one object behind every handler. State, locks and caches first, then
// the handlers grouped by topic; each topic's methods live in its own .cpp.
class Server {
 public:
  // Applies defaults, validates the listen address and the token, creates the
  // directories and starts the background resolution of the managed nginx
  // directory. Errors carry the fatal start-up message.
  static base::Result<std::unique_ptr<Server>> create(Config cfg, HostPaths paths = {});
  // Like create, without the background resolution (for tests).
  static base::Result<std::unique_ptr<Server>> createQuiet(Config cfg, HostPaths paths = {});
  ~Server();

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const Config& config() const { return cfg_; }
  const HostPaths& paths() const { return paths_; }
  bool listenLoopback() const { return listenLoopback_; }

  // A consistent copy of NginxConfDir for readers that do not hold mu_.
  std::string nginxConfDirCopy() const;

  // The route table served by the listener, in registration order; the
  // handlers call this Server.
  api::RouteTable routeTable();

  // Replacement operations for the configuration test and reload used by
  // route changes; absent in normal operation.
  std::function<base::Result<void>()> validateNginxFn;
  std::function<base::Result<void>()> reloadNginxFn;

  // ---- API frame (server.cpp) ----
  api::Reply ping(const api::Request& req);

  // ---- status report (status.cpp) ----
  api::Reply status(const api::Request& req);

  // ---- nginx discovery, probing and control (nginx.cpp) ----
  std::string nginxPath() const;
  NginxProbe probeNginx();
  void invalidateNginxProbe();
  base::Result<void> validateNginx();
  base::Result<void> reloadNginx();
  api::Reply nginxReload(const api::Request& req);
  api::Reply installNginx(const api::Request& req);

  // ---- managed configuration directory (confdir.cpp) ----
  base::Result<std::string> resolveNginxConfDir();
  void preloadNginxConfDir();
  // Waits for the background resolution started by preloadNginxConfDir.
  void waitPreload();

  // ---- routes (routes.cpp) ----
  api::Reply routes(const api::Request& req);
  api::Reply putRoute(const api::Request& req);
  api::Reply routeConf(const api::Request& req);
  api::Reply deleteRoute(const api::Request& req);
  std::string routePath(const std::string& domain) const;  // caller holds mu_
  base::Result<void> applyRouteContent(const std::string& path, const std::string& content);
  base::Result<void> validateRouteConfig();
  base::Result<void> reloadRouteConfig();
  // nullopt: the managed directory holds no route file; empty: unreadable.
  std::optional<std::vector<std::string>> routeNames() const;
  // The managed directory; while still unknown it is detected with the
  // configured executable and stored. Caller holds mu_.
  base::Result<std::string> managedConfDir();
  // The write path of one route (RouteWrite is in routes.h). Caller holds mu_.
  base::Result<void> writeRoute(struct RouteWrite& w);
  // The route listing items, sorted by domain; one nginx -T for all of them.
  base::Json routeDetails() const;

  // ---- route versions (versions.cpp) ----
  api::Reply routeVersions(const api::Request& req);
  api::Reply routeVersion(const api::Request& req);
  api::Reply rollbackRoute(const api::Request& req);

  // ---- China list (china.cpp) ----
  api::Reply putChinaCIDR(const api::Request& req);

  // ---- frps (frps_install.cpp, frps_control.cpp) ----
  api::Reply installFRPS(const api::Request& req);
  api::Reply frpsAction(const api::Request& req);
  api::Reply putFRPSConfig(const api::Request& req);
  api::Reply frpsConfig(const api::Request& req);

  // ---- HTTPS front (https_front.cpp) ----
  api::Reply putHTTPSProxy(const api::Request& req);
  api::Reply getHTTPSProxy(const api::Request& req);
  api::Reply deleteHTTPSProxy(const api::Request& req);
  // The caller holds mu_ for these five.
  base::Result<int64_t> configureHTTPSProxy(const std::string& certPEM, const std::string& keyPEM,
                                            int64_t port);
  base::Result<void> applyHTTPSProxy(const std::string& certPEM, const std::string& keyPEM,
                                     int64_t port);
  base::Result<void> removeHTTPSProxy();
  // previous: the front file's content before the attempt, or its read error.
  void restoreHTTPSConfig(const std::string& path, const base::Result<std::string>& previous);
  base::Result<std::string> ensureNginxDir();

  // ---- certificates (certs.cpp) ----
  api::Reply putCertificate(const api::Request& req);
  api::Reply certs(const api::Request& req);

  // ---- firewall (firewall.cpp) ----
  api::Reply firewallStatus(const api::Request& req);
  api::Reply firewallAllow(const api::Request& req);

  // ---- metrics (metrics.cpp) ----
  api::Reply metrics(const api::Request& req);

  // ---- nginx log tail (logs.cpp) ----
  api::Reply nginxLogs(const api::Request& req);

 private:
  Server(Config cfg, HostPaths paths, bool loopback);

  // Configuration. cfg_.NginxConfDir changes under mu_; everything else is
  // fixed after create().
  Config cfg_;
  const HostPaths paths_;
  const bool listenLoopback_;

  // The main lock: managed files and cfg_.NginxConfDir. Not re-entrant; never
  // held together with nginxStatusMu_ or metricsMu_.
  mutable std::mutex mu_;

  // Guards the metrics cache (leaf lock).
  std::mutex metricsMu_;
  std::chrono::steady_clock::time_point metricsAt_;  // GUARDED_BY(metricsMu_)
  sysinfo::CPUSample metricsSample_;                  // GUARDED_BY(metricsMu_)
  std::optional<api::Reply> metricsCached_;          // GUARDED_BY(metricsMu_)

  // Guards the nginx probe cache (leaf lock); held for a whole probe.
  std::mutex nginxStatusMu_;
  std::optional<std::chrono::steady_clock::time_point> nginxStatusAt_;  // GUARDED_BY(nginxStatusMu_)
  NginxProbe nginxStatus_;  // GUARDED_BY(nginxStatusMu_)

  // Serialises frps installations (two of one version share a work dir).
  std::mutex installMu_;

  // The background resolution of the managed directory; joined on destruction.
  std::thread preloadThread_;

  friend class ServerTestPeer;
};

// Loopback test of a listen address; errors carry the fatal message.
base::Result<bool> validateListenAddr(std::string_view addr, bool allowRemote);

}  // namespace agent
