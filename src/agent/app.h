#pragma once

#include <memory>
#include <string_view>

#include "agent/api/route.h"
#include "agent/certs/acme_api.h"
#include "agent/certs/acme_manager.h"
#include "agent/certs/certs.h"
#include "agent/config.h"
#include "agent/front/https_front.h"
#include "agent/frps/frps.h"
#include "agent/host/host.h"
#include "agent/nginx/nginx.h"
#include "agent/observe/audit.h"
#include "agent/observe/drift.h"
#include "agent/observe/prometheus.h"
#include "agent/routes/pools/health.h"
#include "agent/routes/routes.h"
#include "base/error.h"
#include "base/unique_fd.h"

namespace agent {

// The composition root: builds every component from the configuration and
// puts their routes into one table.
class App {
 public:
  // Applies defaults, validates the listen address and the token, creates the
  // directories, puts back a change of nginx's files that a crash or a kill
  // cut short (and then asks systemd to start nginx when its master does not
  // run although its unit is enabled: it may have failed to start from the
  // half-written files), and starts the background resolution of the managed
  // nginx directory. Errors carry the fatal start-up message.
  static base::Result<std::unique_ptr<App>> create(Config cfg, HostPaths paths = {});
  // Like create, without the recovery and the background resolution of the
  // managed directory, so tests decide when each runs.
  static base::Result<std::unique_ptr<App>> createForTest(Config cfg, HostPaths paths = {});

  // What the recover-only mode did.
  enum class Recovery {
    kNothing,       // no change was cut short
    kPutBack,       // the files of a change cut short are back
    kAgentRunning,  // an agent runs, and puts back its own changes: nothing done
  };
  // The recover-only mode (-recover-only), run at boot before nginx starts:
  // puts back a change of nginx's files that a crash, a kill or a power cut
  // cut short, with the defaults of create, and nothing else: no API, no
  // background work, and no nginx started (at boot nginx waits for this to
  // end). Needs no token. Never takes the files of a change that a running
  // agent has in flight. Errors: the files could not be put back (the journal
  // stays, for the agent's start to try again).
  static base::Result<Recovery> recoverOnly(Config cfg, HostPaths paths = {});

  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Stops the background threads that read the other components (the
  // metrics refresher, the ACME scheduler) before they go; idempotent, also
  // run by the destructor.
  void stop();

  const Config& config() const { return cfg_; }
  const HostPaths& paths() const { return paths_; }

  // The route table served by the listener.
  api::RouteTable routeTable();
  api::Reply ping(const api::Request& req);

  nginx::Nginx& nginx() { return nginx_; }
  routes::Routes& routes() { return routes_; }
  front::Front& front() { return front_; }
  certs::Certs& certs() { return certs_; }
  certs::AcmeManager& acme() { return acme_; }
  frps::Frps& frps() { return frps_; }
  host::Host& host() { return host_; }
  observe::Drift& drift() { return drift_; }
  observe::Audit& audit() { return audit_; }
  pools::Health& health() { return health_; }
  // Counts every reply for the metrics; valid once routeTable() was built.
  api::RequestObserver& requestObserver() { return prometheus_.http(); }

 private:
  App(Config cfg, HostPaths paths, bool loopback);
  static base::Result<std::unique_ptr<App>> make(Config cfg, HostPaths paths);
  // After start-up recovery put files back: starts nginx when it is meant to
  // run and does not (see create).
  void startNginxIfDown();

  // Held shared on the state directory from start to exit (flock), so that
  // the recover-only mode, which takes it whole, leaves this agent's
  // changes alone.
  base::UniqueFd stateLock_;

  const Config cfg_;
  const HostPaths paths_;
  nginx::Nginx nginx_;
  // Before routes_, whose changes ask it for the marks of pool files.
  pools::Health health_;
  routes::Routes routes_;
  front::Front front_;
  certs::Certs certs_;
  // After nginx_ and routes_: its thread stops before they go.
  certs::AcmeManager acme_;
  frps::Frps frps_;
  host::Host host_;
  observe::Drift drift_;
  observe::Audit audit_;
  observe::Prometheus prometheus_;
};

// Loopback test of a listen address; errors carry the fatal message.
base::Result<bool> validateListenAddr(std::string_view addr, bool allowRemote);

}  // namespace agent
