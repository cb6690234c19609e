#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/api/route.h"
#include "agent/config.h"
#include "agent/nginx/nginx.h"
#include "base/mutex.h"
#include "base/per_owner.h"
#include "base/runner.h"
#include "sysinfo/stats.h"

namespace agent::host {

// What the host component reads of the others: small read-only views, so it
// depends on no other component's internals.
struct Views {
  std::function<NginxProbe()> nginxProbe;
  std::function<std::string()> nginxConfDir;
  // The output of a successful `nginx -T` (shared, not copied), or nullptr.
  std::function<std::shared_ptr<const std::string>()> nginxDump;
  // The route domains; nullopt when there are none, empty when unreadable.
  std::function<std::optional<std::vector<std::string>>()> routeNames;
  // The HTTPS front's port and whether a working front is configured.
  std::function<std::pair<int64_t, bool>()> httpsFront;
  // Warnings about certificates near their end (may be null).
  std::function<std::vector<std::string>()> certWarnings;
  // Why changes of nginx's files are refused for now, if they are (may be
  // null).
  std::function<std::optional<nginx::ChangeHold>()> nginxChange;
};

// The host facilities: firewall, metrics, nginx's logs and the status report.
class Host {
 public:
  // loopback: the agent listens on a loopback address only.
  // runner runs the host programs (systemctl, journalctl, ufw, ...).
  Host(const Config& cfg, bool loopback, Views views, base::Runner& runner);

  api::RouteTable routes();

  api::Reply status(const api::Request& req);
  api::Reply firewallStatus(const api::Request& req);
  api::Reply firewallAllow(const api::Request& req);
  api::Reply metrics(const api::Request& req);
  api::Reply nginxLogs(const api::Request& req);

 private:
  const Config cfg_;
  const bool loopback_;
  const Views views_;
  // The log paths ({access, error}) of the last dump the log tail read.
  base::PerOwner<std::pair<std::string, std::string>> logPaths_;
  base::Runner& runner_;

  // Guards the metrics cache (leaf lock).
  base::Mutex metricsMu_;
  std::chrono::steady_clock::time_point metricsAt_ GUARDED_BY(metricsMu_);
  sysinfo::CPUSample metricsSample_ GUARDED_BY(metricsMu_);
  std::optional<api::Reply> metricsCached_ GUARDED_BY(metricsMu_);
};

}  // namespace agent::host
