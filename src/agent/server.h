#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/http/message.h"
#include "base/error.h"
#include "base/json.h"
#include "sysinfo/stats.h"

namespace agent {

inline constexpr const char* kAgentVersion = "0.15.0";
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

  // The route table: method, pattern and handler, in registration order.
  struct Route {
    const char* method;
    const char* pattern;
    size_t bodyLimit;  // 0: the handler reads no body
    http::Reply (Server::*handler)(const http::Request&);
    // The handler never blocks (no child process, network or lock held by
    // anything slow; metrics reads only /proc and statvfs under a lock no
    // other thread takes), so it answers on the I/O thread without a hand-off
    // to a worker.
    bool nonBlocking = false;
  };
  static const std::vector<Route>& routeTable();

  // Replacement operations for the configuration test and reload used by
  // route changes; absent in normal operation.
  std::function<base::Result<void>()> validateNginxFn;
  std::function<base::Result<void>()> reloadNginxFn;

  // ---- API frame (server.cpp) ----
  http::Reply ping(const http::Request& req);

  // ---- status report (status.cpp) ----
  http::Reply status(const http::Request& req);

  // ---- nginx discovery, probing and control (nginx.cpp) ----
  std::string nginxPath() const;
  NginxProbe probeNginx();
  void invalidateNginxProbe();
  base::Result<void> validateNginx();
  base::Result<void> reloadNginx();
  http::Reply nginxReload(const http::Request& req);
  http::Reply installNginx(const http::Request& req);

  // ---- managed configuration directory (confdir.cpp) ----
  base::Result<std::string> resolveNginxConfDir();
  void preloadNginxConfDir();
  // Waits for the background resolution started by preloadNginxConfDir.
  void waitPreload();

  // ---- routes (routes.cpp) ----
  http::Reply routes(const http::Request& req);
  http::Reply putRoute(const http::Request& req);
  http::Reply routeConf(const http::Request& req);
  http::Reply deleteRoute(const http::Request& req);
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
  http::Reply routeVersions(const http::Request& req);
  http::Reply routeVersion(const http::Request& req);
  http::Reply rollbackRoute(const http::Request& req);

  // ---- China list (china.cpp) ----
  http::Reply putChinaCIDR(const http::Request& req);

  // ---- frps (frps_install.cpp, frps_control.cpp) ----
  http::Reply installFRPS(const http::Request& req);
  http::Reply frpsAction(const http::Request& req);
  http::Reply putFRPSConfig(const http::Request& req);
  http::Reply frpsConfig(const http::Request& req);

  // ---- HTTPS front (https_front.cpp) ----
  http::Reply putHTTPSProxy(const http::Request& req);
  http::Reply getHTTPSProxy(const http::Request& req);
  http::Reply deleteHTTPSProxy(const http::Request& req);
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
  http::Reply putCertificate(const http::Request& req);
  http::Reply certs(const http::Request& req);

  // ---- firewall (firewall.cpp) ----
  http::Reply firewallStatus(const http::Request& req);
  http::Reply firewallAllow(const http::Request& req);

  // ---- metrics (metrics.cpp) ----
  http::Reply metrics(const http::Request& req);

  // ---- nginx log tail (logs.cpp) ----
  http::Reply nginxLogs(const http::Request& req);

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
  std::optional<http::Reply> metricsCached_;          // GUARDED_BY(metricsMu_)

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
