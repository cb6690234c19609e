#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/api/route.h"
#include "agent/nginx/nginx.h"
#include "agent/routes/pools/probe.h"
#include "agent/routes/pools/scheduler.h"
#include "base/histogram.h"
#include "base/mutex.h"

// The health checker: probes every server of every pool that has a health
// check, and puts its verdicts into force through the one nginx change, as
// `down` marks in the route's pool file (pools/pool_spec.h has the layout).
// A verdict counts once nginx serves it; transitions found close together go
// into one change; a flapping server costs at most one change per hold-down
// (5 s); a pool never has every server marked down. Also the drains of the
// controller, the health endpoint and the figures of the metrics.
//
// Threads: one loop (the schedule), the transport's (the probes), and one
// for each change in turn. Its lock is a leaf taken after the change lock:
// the commit listener runs under the change lock, and a change of the
// checker's own takes the change lock before this one.
namespace agent::pools {

class Health {
 public:
  struct Settings {
    Scheduler::Settings scheduler{};
    // How often a drain that waits for nginx's connections counts them.
    std::chrono::milliseconds drainPoll{200};
  };
  // makeTransport: the probes' transport, made when the first server is to
  // be probed. Registers the commit listener that learns every route's pools
  // from the route files the changes commit.
  Health(nginx::Nginx& nginx, std::string stateDir,
         std::function<std::unique_ptr<ProbeTransport>()> makeTransport, Settings settings);
  Health(nginx::Nginx& nginx, std::string stateDir);
  ~Health();
  Health(const Health&) = delete;
  Health& operator=(const Health&) = delete;

  // Starts the loop, which first reads the state file and the routes with
  // pools (once the managed directory is known).
  void start() EXCLUDES(mu_);
  // Stops the loop and the probes, waiting for a change under way;
  // idempotent.
  void stop() EXCLUDES(mu_);

  // The marks in force for domain's pool file: what every change of the
  // route renders it with, so that a PUT or a rollback keeps the health
  // state.
  RouteMarks marks(const std::string& domain) EXCLUDES(mu_);

  // GET /api/v1/routes/{domain}/health, POST .../upstreams/drain and
  // .../upstreams/undrain.
  api::RouteTable routes();
  api::Reply health(const api::Request& req) EXCLUDES(mu_);
  api::Reply drain(const api::Request& req) EXCLUDES(mu_);
  api::Reply undrain(const api::Request& req) EXCLUDES(mu_);

  // For the metrics.
  struct Figures {
    std::vector<Scheduler::Figure> servers;
    base::Histogram::Snapshot probeSeconds;
  };
  Figures figures() EXCLUDES(mu_);

  // The commit listener: a route file committed (or removed) tells its pools.
  void committed(const nginx::CommittedChange& change) EXCLUDES(mu_);

 private:
  void run() EXCLUDES(mu_);
  // Reads the state file and every route with a pool file, once the
  // managed directory is known; false while it is not.
  bool ensureLoadedLocked() REQUIRES(mu_);
  // Puts a batch of the scheduler's into force (the applier thread).
  void apply(std::vector<Transition> batch) EXCLUDES(mu_);
  api::Reply setDrain(const api::Request& req, bool drain) EXCLUDES(mu_);
  void probeFinished(const ServerKey& key, const ProbeOutcome& outcome) EXCLUDES(mu_);

  nginx::Nginx& nginx_;
  const std::string stateDir_;
  const std::function<std::unique_ptr<ProbeTransport>()> makeTransport_;
  const Settings settings_;
  base::Histogram probeSeconds_;

  base::Mutex mu_;
  std::condition_variable_any wake_;
  Scheduler sched_ GUARDED_BY(mu_);
  // The pools of each route, as its route file in force describes them.
  std::map<std::string, RoutePools> pools_ GUARDED_BY(mu_);
  bool loaded_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  bool applying_ GUARDED_BY(mu_) = false;
  std::thread loop_;
  std::thread applier_;
  // Made on the loop thread, gone after the loop: probes report to this
  // object until then.
  std::unique_ptr<ProbeTransport> transport_;
};

}  // namespace agent::pools
