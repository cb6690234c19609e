#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "agent/routes/pools/pool_render.h"
#include "agent/routes/pools/pool_spec.h"
#include "base/timefmt.h"

// The health checker's schedule and verdicts, without threads, sockets or a
// clock of its own: every call is told what time it is, so tests drive it
// through hours in microseconds. The caller (Health) holds one lock around
// it, starts the probes it hands out and makes the changes it asks for.
namespace agent::pools {

using SteadyTime = std::chrono::steady_clock::time_point;

// One server of one pool of one route.
struct ServerKey {
  std::string domain;
  std::string location;  // kMainLocation or the location's path
  std::string address;

  auto operator<=>(const ServerKey&) const = default;
  bool operator==(const ServerKey&) const = default;
};

// What one probe asks.
struct ProbeTarget {
  ServerKey key;
  HealthCheck check;
  HostPort endpoint;
  std::string hostHeader;  // the check's host, else the route's domain
  std::chrono::milliseconds timeout{};
};

// How one probe ended.
struct ProbeOutcome {
  bool ok = false;
  std::string error;  // why it failed
  int status = 0;     // HTTP status, when one came
  std::chrono::steady_clock::duration took{};
};

// A verdict to put into force: down (out of rotation) or up.
struct Transition {
  ServerKey key;
  bool down = false;
  std::string reason;  // the last probe's error for down

  bool operator==(const Transition&) const = default;
};

// One server as the health endpoint shows it.
struct ServerStatus {
  std::string address;
  bool backup = false;
  bool checked = false;  // its pool has a health check
  bool down = false;     // the verdict in force
  bool drained = false;
  std::optional<base::SysTime> since;  // of the verdict (or drain) in force
  std::optional<base::SysTime> lastProbe;
  std::string lastError;
  int lastStatus = 0;
  double lastSeconds = 0;
  int64_t consecutiveSuccesses = 0;
  int64_t consecutiveFailures = 0;
  uint64_t transitions = 0;
};
struct PoolStatus {
  std::string location;
  std::string lb;
  bool checked = false;
  bool allDown = false;
  std::vector<ServerStatus> servers;
};

class Scheduler {
 public:
  struct Settings {
    // Transitions found within this time of the first go into one change.
    std::chrono::milliseconds window{100};
    // After a server's transition, its next one waits this long: a flapping
    // server costs at most one change per period. Also the pause before a
    // change that failed is tried again.
    std::chrono::milliseconds holdDown{5000};
    // Each period between probes is shortened by up to this fraction, at
    // random, and a new server's first probe comes at a random point of its
    // first period, so that probes of many servers spread out.
    double jitter = 0.1;
    uint32_t seed = 1;
  };
  explicit Scheduler(Settings settings);

  // Replaces what is known of domain's pools (empty: forgets the route).
  // A server that stays (same location and address) keeps its state; a new
  // one starts from initial (a verdict or drain kept from before a restart)
  // or up, and is first probed at a random point of its first interval. A
  // pool without a health check is never probed and its servers are up.
  void setRoute(const std::string& domain, const RoutePools& pools, const RouteMarks& initial,
                SteadyTime now, base::SysTime wallNow);

  // The probes due by now, each server's marked in flight until finished():
  // never two at once for one server.
  std::vector<ProbeTarget> takeDue(SteadyTime now);
  // The end of a server's probe: its consecutive counts move on. Ignored for
  // a server no longer known.
  void finished(const ServerKey& key, const ProbeOutcome& outcome, SteadyTime now,
                base::SysTime wallNow);

  // The transitions ready to go into force: servers that failed `fall`
  // probes in a row while up, or passed `rise` while down, past their
  // hold-down and past the window since the first of them was found. At
  // most one batch is out at a time (nullopt meanwhile, and when nothing is
  // ready).
  std::optional<std::vector<Transition>> takeTransitions(SteadyTime now);
  // The batch is in force (applied) or not: the verdicts change, or the
  // transitions wait a hold-down before they are tried again.
  void settled(const std::vector<Transition>& batch, bool applied, SteadyTime now,
               base::SysTime wallNow);

  // When the caller should next call takeDue or takeTransitions.
  SteadyTime nextWake(SteadyTime now) const;

  // The marks in force of domain (verdicts of checked pools and drains),
  // with pending applied over them when given.
  RouteMarks marks(const std::string& domain,
                   const std::vector<Transition>* pending = nullptr) const;
  // Every route's marks, for the state file.
  std::map<std::string, RouteMarks> allMarks(
      const std::vector<Transition>* pending = nullptr) const;
  // A drain (or its end) put into force.
  void setDrained(const ServerKey& key, bool drained, base::SysTime wallNow);

  // The pools of domain as the health endpoint shows them; empty when it
  // has none.
  std::vector<PoolStatus> status(const std::string& domain) const;
  // Every known server (for the metrics): key, up (verdict), transitions.
  struct Figure {
    ServerKey key;
    bool up = true;
    uint64_t transitions = 0;
  };
  std::vector<Figure> figures() const;
  // Servers currently probed (for tests and the benchmark).
  size_t probed() const;

 private:
  struct Server {
    UpstreamServer spec;
    std::optional<ProbeTarget> probe;  // nullopt: the pool is not checked
    std::chrono::milliseconds interval{};
    int64_t rise = 1;
    int64_t fall = 1;
    bool down = false;
    bool drained = false;
    std::optional<base::SysTime> since;
    std::optional<base::SysTime> lastProbe;
    std::string lastError;
    int lastStatus = 0;
    double lastSeconds = 0;
    int64_t successes = 0;
    int64_t failures = 0;
    bool inFlight = false;
    SteadyTime due{};
    std::optional<SteadyTime> lastTransition;
    SteadyTime retryAfter{};
    bool inBatch = false;
    uint64_t transitions = 0;
  };
  struct PoolEntry {
    std::string location;
    Pool pool;
  };
  struct Route {
    std::vector<PoolEntry> pools;
  };

  // The verdict the counts call for differs from the one in force.
  static bool wanted(const Server& s);
  bool ready(const Server& s, SteadyTime now) const;
  std::chrono::steady_clock::duration period(std::chrono::milliseconds interval);

  Settings settings_;
  std::mt19937 random_;
  std::map<std::string, Route> routes_;
  std::map<ServerKey, Server> servers_;
  std::optional<SteadyTime> windowStart_;
  bool batchOut_ = false;
};

}  // namespace agent::pools
