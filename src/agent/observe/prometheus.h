#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/api/route.h"
#include "agent/frps/dashboard.h"
#include "agent/nginx/change_stats.h"
#include "agent/observe/http_stats.h"
#include "base/histogram.h"
#include "base/mutex.h"

namespace agent::observe {

// What the exposition reads of the other components: small read-only
// views, each answered from what the component already holds (no nginx run).
// changes is read at every scrape (lock-free); the others only by the
// refresher thread.
struct Views {
  std::function<nginx::ChangeStats::Snapshot()> changes;
  // ChangeStats::version(): the changes' text is written again only when it
  // moved. Unset: at every scrape.
  std::function<uint64_t()> changesVersion;
  // nginx's master runs; nullopt while nothing is known about it.
  std::function<std::optional<bool>()> nginxUp;
  struct RouteCounts {
    size_t routes = 0;
    size_t tls = 0;
    size_t limited = 0;
  };
  std::function<RouteCounts()> routes;
  struct Certificate {
    std::string domain;
    std::string source;
    double notAfter = 0;  // Unix seconds
  };
  std::function<std::vector<Certificate>()> certificates;
  // Certificates obtained by the ACME manager and orders that failed, for
  // each domain it manages.
  struct Renewals {
    std::string domain;
    uint64_t renewed = 0;
    uint64_t failed = 0;
  };
  std::function<std::vector<Renewals>()> renewals;
  struct Frps {
    bool installed = false;
    std::string version;
    bool active = false;
    std::optional<frps::ObservedDashboard> dashboard;  // nullopt: none to ask
  };
  // Runs systemctl and asks frps's dashboard: slow, asked sparingly.
  std::function<Frps()> frps;
  // The servers of the routes' upstream pools and the health checker's
  // probes.
  struct Upstreams {
    struct Server {
      std::string domain;
      std::string location;
      std::string server;
      bool up = true;
      uint64_t transitions = 0;
    };
    std::vector<Server> servers;
    base::Histogram::Snapshot probeSeconds;
  };
  std::function<Upstreams()> upstreams;
};

// GET /api/v1/metrics/prometheus: the agent's state in the Prometheus text
// format 0.0.4, every name prefixed zentrop_agent_, in base units.
//
// A scrape reads memory only, so it answers on the I/O thread: the request
// and change counters live, everything else from a snapshot that a
// refresher thread renews every second and soon after each committed change
// (process figures, nginx, routes, certificates, renewals). frps, which
// costs a systemctl run and a dashboard request, is asked at most every
// 10 s, and not before the first scrape. An agent nobody scrapes does not
// wake every second: before the first scrape, and once none has come for
// ten minutes, the refresher runs only after a change, without the
// certificates' expiries (a stat of every stored chain); the next scrape
// answers from that snapshot and sets the clock going again.
class Prometheus {
 public:
  explicit Prometheus(Views views);
  ~Prometheus();
  Prometheus(const Prometheus&) = delete;
  Prometheus& operator=(const Prometheus&) = delete;

  // The request counters; hand them to the listener, bind the full route
  // table first.
  HttpStats& http() { return http_; }

  api::RouteTable routes();
  api::Reply handle(const api::Request& req) EXCLUDES(mu_);
  // The whole exposition from the last snapshot (without one, the live parts
  // only). Never waits for more than leaf locks.
  std::string render() const EXCLUDES(snapshotMu_, changesMu_);

  // Starts the refresher, whose first pass takes a snapshot at once.
  void start() EXCLUDES(mu_, refreshMu_, snapshotMu_);
  // Stops the refresher after the refresh under way; idempotent.
  void stop() EXCLUDES(mu_);
  // Something changed: refresh now rather than at the next second.
  void poke() EXCLUDES(mu_);
  // One refresh on the calling thread; frps too when it is due.
  void refresh() EXCLUDES(refreshMu_, snapshotMu_);

 private:
  void run() EXCLUDES(mu_);
  // Somebody scraped within the last ten minutes.
  bool watched() const;

  const Views views_;
  const double startTime_;  // Unix seconds
  HttpStats http_;
  // The changes' text and the version it was written at (leaf lock).
  mutable base::Mutex changesMu_;
  mutable std::optional<uint64_t> changesVersion_ GUARDED_BY(changesMu_);
  mutable std::string changesText_ GUARDED_BY(changesMu_);

  // Set by the first scrape; frps is asked only from then on.
  std::atomic<bool> scraped_{false};
  // The last scrape's steady-clock time, in its ticks.
  std::atomic<std::chrono::steady_clock::rep> lastScrape_{0};

  // Leaf lock of the snapshot, held to copy or swap one pointer.
  mutable base::Mutex snapshotMu_;
  struct Snapshot {
    std::string process;  // resident memory and open descriptors
    std::string state;    // nginx, routes, certificates, renewals, frps
  };
  std::shared_ptr<const Snapshot> snapshot_ GUARDED_BY(snapshotMu_);

  // Serialises refreshes; guards what they keep between them.
  base::Mutex refreshMu_;
  std::optional<Views::Frps> frps_ GUARDED_BY(refreshMu_);
  std::chrono::steady_clock::time_point frpsAt_ GUARDED_BY(refreshMu_){};

  // The refresher's wake-ups.
  base::Mutex mu_;
  std::condition_variable_any wake_;
  bool poked_ GUARDED_BY(mu_) = false;
  // The refresher waits for a change or a scrape, not for the clock.
  bool dormant_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

// The exposition of everything but the HTTP traffic and the process, from
// the views' answers. Pure.
void writeChanges(Exposition& out, const nginx::ChangeStats::Snapshot& changes);
// The figures of the last reload and test.
void writeLastChange(Exposition& out, const nginx::ChangeStats::Snapshot& changes);
void writeNginx(Exposition& out, std::optional<bool> up, const Views::RouteCounts& routes);
void writeCertificates(Exposition& out, const std::vector<Views::Certificate>& certs,
                       const std::vector<Views::Renewals>& renewals);
void writeFrps(Exposition& out, const Views::Frps& frps);
void writeUpstreams(Exposition& out, const Views::Upstreams& upstreams);

}  // namespace agent::observe
