/*
 * Builds the agent's Prometheus exposition. Pure write* functions turn view answers into metric
 * families. A refresher thread (run) calls refresh, which renders the process figures and the
 * slower views into a Snapshot and publishes it under snapshotMu_. On each scrape, handle records
 * the scrape time and calls render, which joins build info, the snapshot's process text, live HTTP
 * counters, cached change text and the snapshot's state text. watched() reads that scrape time to
 * decide whether run waits by the clock or sleeps until a poke or scrape; stop, also run by the
 * destructor, joins the thread.
 */
#include "agent/observe/prometheus.h"

#include <chrono>
#include <utility>

#include "agent/config.h"
#include "agent/observe/process_stats.h"

namespace agent::observe {

namespace {

// Measured from the start of the previous refresh (began), so a slow refresh shortens the wait
// that follows it.
constexpr auto kRefreshInterval = std::chrono::seconds(1);
// Refreshes asked for by changes come at most this often, so that a burst of
// changes does not keep the refresher busy.
constexpr auto kPokeSpacing = std::chrono::milliseconds(200);
// systemctl and the dashboard request.
constexpr auto kFrpsInterval = std::chrono::seconds(10);
// How long after the last scrape the refresher keeps going.
constexpr auto kWatchedFor = std::chrono::minutes(10);

// Wall-clock time, for the start-time gauge; scheduling uses the steady clock instead.
double unixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

void writeChanges(Exposition& out, const nginx::ChangeStats::Snapshot& c) {
  out.family("zentrop_agent_changes_total", "counter",
             "Changes of nginx's configuration, by kind and outcome.");
  for (size_t k = 0; k < nginx::kChangeKinds; ++k) {
    for (size_t o = 0; o < nginx::kChangeOutcomes; ++o) {
      // Zero cells produce no sample, but the family header is written even when every cell is
      // zero.
      if (c.counts[k][o] == 0) {
        continue;
      }
      out.sample("zentrop_agent_changes_total",
                 {{"kind", nginx::changeKindName(static_cast<nginx::ChangeKind>(k))},
                  {"outcome", nginx::changeOutcomeName(static_cast<nginx::ChangeOutcome>(o))}},
                 static_cast<double>(c.counts[k][o]));
    }
  }
  out.family("zentrop_agent_route_batch_items_total", "counter",
             "Items of route batches, by operation and how each ended.");
  for (size_t op = 0; op < nginx::kBatchOps; ++op) {
    for (size_t o = 0; o < nginx::kBatchItemOutcomes; ++o) {
      if (c.batchItems[op][o] == 0) {
        continue;
      }
      out.sample(
          "zentrop_agent_route_batch_items_total",
          {{"op", nginx::batchOpName(static_cast<nginx::BatchOp>(op))},
           {"outcome", nginx::batchItemOutcomeName(static_cast<nginx::BatchItemOutcome>(o))}},
          static_cast<double>(c.batchItems[op][o]));
    }
  }
  out.family("zentrop_agent_change_duration_seconds", "histogram",
             "Duration of the steps of a change: nginx's configuration test, and the reload "
             "until the master serves the new configuration or refuses it.");
  // Both phases are always written, even when their histograms are empty.
  out.histogram("zentrop_agent_change_duration_seconds", {{"phase", "test"}}, c.test);
  out.histogram("zentrop_agent_change_duration_seconds", {{"phase", "reload"}}, c.reload);
  if (c.lastAppliedUnixSeconds) {
    out.family("zentrop_agent_change_last_applied_timestamp_seconds", "gauge",
               "When the last change was applied, in Unix seconds.");
    out.sample("zentrop_agent_change_last_applied_timestamp_seconds", {},
               *c.lastAppliedUnixSeconds);
  }
}

void writeLastChange(Exposition& out, const nginx::ChangeStats::Snapshot& c) {
  if (c.lastReloadServed) {
    out.family("zentrop_agent_nginx_last_reload_success", "gauge",
               "Whether the last reload was served by nginx's master (1) or not (0).");
    out.sample("zentrop_agent_nginx_last_reload_success", {}, *c.lastReloadServed ? 1 : 0);
  }
  if (c.lastTestSeconds) {
    out.family("zentrop_agent_nginx_config_test_duration_seconds", "gauge",
               "How long nginx took to parse and test its configuration in the last change.");
    out.sample("zentrop_agent_nginx_config_test_duration_seconds", {}, *c.lastTestSeconds);
  }
}

void writeNginx(Exposition& out, std::optional<bool> up, const Views::RouteCounts& routes) {
  out.family("zentrop_agent_nginx_up", "gauge",
             "Whether nginx's master process runs (1) or not (0), as the agent last saw it.");
  // A nullopt (nothing known yet) is reported as 0, the same as a master that is down.
  out.sample("zentrop_agent_nginx_up", {}, up.value_or(false) ? 1 : 0);
  out.family("zentrop_agent_routes", "gauge", "Routes the agent manages.");
  out.sample("zentrop_agent_routes", {}, static_cast<double>(routes.routes));
  out.family("zentrop_agent_routes_tls", "gauge", "Managed routes that serve TLS.");
  out.sample("zentrop_agent_routes_tls", {}, static_cast<double>(routes.tls));
  out.family("zentrop_agent_routes_limited", "gauge",
             "Managed routes with a request-rate or connection limit.");
  out.sample("zentrop_agent_routes_limited", {}, static_cast<double>(routes.limited));
}

void writeCertificates(Exposition& out, const std::vector<Views::Certificate>& certs,
                       const std::vector<Views::Renewals>& renewals) {
  out.family("zentrop_agent_certificate_not_after_timestamp_seconds", "gauge",
             "Expiry of each stored certificate, in Unix seconds, by domain and source.");
  for (const Views::Certificate& c : certs) {
    out.sample("zentrop_agent_certificate_not_after_timestamp_seconds",
               {{"domain", c.domain}, {"source", c.source}}, c.notAfter);
  }
  // Without renewals, both renewal families are left out, while the certificate family header
  // above is always written.
  if (renewals.empty()) {
    return;
  }
  out.family("zentrop_agent_certificate_renewals_total", "counter",
             "Certificates the ACME manager obtained (first issue and renewals), by domain; "
             "since the agent started.");
  for (const Views::Renewals& r : renewals) {
    out.sample("zentrop_agent_certificate_renewals_total", {{"domain", r.domain}},
               static_cast<double>(r.renewed));
  }
  out.family("zentrop_agent_certificate_renewal_failures_total", "counter",
             "ACME orders that failed, by domain; since the agent started.");
  for (const Views::Renewals& r : renewals) {
    out.sample("zentrop_agent_certificate_renewal_failures_total", {{"domain", r.domain}},
               static_cast<double>(r.failed));
  }
}

void writeFrps(Exposition& out, const Views::Frps& frps) {
  if (frps.installed) {
    out.family("zentrop_agent_frps_info", "gauge", "The installed frps executable's version.");
    out.sample("zentrop_agent_frps_info", {{"version", frps.version}}, 1);
  }
  out.family("zentrop_agent_frps_active", "gauge",
             "Whether the service manager reports the frps service active (1) or not (0).");
  out.sample("zentrop_agent_frps_active", {}, frps.active ? 1 : 0);
  // No dashboard to ask: only the info and active gauges. A dashboard that is down adds only
  // dashboard_up 0.
  if (!frps.dashboard) {
    return;
  }
  const frps::ObservedDashboard& d = *frps.dashboard;
  out.family("zentrop_agent_frps_dashboard_up", "gauge",
             "Whether frps's dashboard answered its server figures (1) or not (0).");
  out.sample("zentrop_agent_frps_dashboard_up", {}, d.up ? 1 : 0);
  if (!d.up) {
    return;
  }
  // Writes both the header and the sample only when the figure is known, so an unknown figure
  // drops its whole family.
  auto one = [&](const char* name, const char* type, const char* help,
                 const std::optional<uint64_t>& v) {
    if (v) {
      out.family(name, type, help);
      out.sample(name, {}, static_cast<double>(*v));
    }
  };
  one("zentrop_agent_frps_clients", "gauge", "frp clients connected to frps.", d.info.clients);
  one("zentrop_agent_frps_connections", "gauge", "Connections frps currently proxies.",
      d.info.connections);
  one("zentrop_agent_frps_traffic_in_bytes_total", "counter",
      "Bytes frps received through its proxies, as frps counts them (its count starts again "
      "when frps restarts or begins a new day).",
      d.info.trafficIn);
  one("zentrop_agent_frps_traffic_out_bytes_total", "counter",
      "Bytes frps sent through its proxies, as frps counts them (its count starts again when "
      "frps restarts or begins a new day).",
      d.info.trafficOut);
  bool announced = false;
  for (size_t i = 0; i < frps::kProxyTypes.size(); ++i) {
    if (!d.info.proxies[i]) {
      continue;
    }
    // The header is written at the first present type, so a dashboard that reports no proxy types
    // adds no empty family.
    if (!announced) {
      out.family("zentrop_agent_frps_proxies", "gauge", "Proxies registered with frps, by type.");
      announced = true;
    }
    out.sample("zentrop_agent_frps_proxies", {{"type", frps::kProxyTypes[i]}},
               static_cast<double>(*d.info.proxies[i]));
  }
}

void writeUpstreams(Exposition& out, const Views::Upstreams& u) {
  if (!u.servers.empty()) {
    out.family("zentrop_agent_upstream_up", "gauge",
               "Whether the health checker finds each server of a route's upstream pools up (1) "
               "or down (0), by domain, location and server; servers of pools without a check "
               "count as up.");
    for (const Views::Upstreams::Server& s : u.servers) {
      out.sample("zentrop_agent_upstream_up",
                 {{"domain", s.domain}, {"location", s.location}, {"server", s.server}},
                 s.up ? 1 : 0);
    }
    out.family("zentrop_agent_upstream_transitions_total", "counter",
               "Times the health checker put a server's verdict (down or up) into force, by "
               "domain, location and server; since the agent started.");
    for (const Views::Upstreams::Server& s : u.servers) {
      out.sample("zentrop_agent_upstream_transitions_total",
                 {{"domain", s.domain}, {"location", s.location}, {"server", s.server}},
                 static_cast<double>(s.transitions));
    }
  }
  // An empty probe histogram is left out, unlike the change-duration histograms.
  if (u.probeSeconds.count > 0) {
    out.family("zentrop_agent_health_probe_seconds", "histogram",
               "Duration of the health checker's probes of upstream servers, passed or failed.");
    out.histogram("zentrop_agent_health_probe_seconds", {}, u.probeSeconds);
  }
}

Prometheus::Prometheus(Views views) : views_(std::move(views)), startTime_(unixNow()) {}

// The thread and the route handler both use this, so the thread is joined here before the members
// go.
Prometheus::~Prometheus() { stop(); }

api::RouteTable Prometheus::routes() {
  // The handler captures this, so the Prometheus must outlive any listener serving this table.
  return {
      {"GET", "/api/v1/metrics/prometheus", 0, [this](const auto& r) { return handle(r); }, true}};
}

void Prometheus::start() {
  {
    base::MutexLock lock(mu_);
    // Cleared so that start can follow a stop.
    stopping_ = false;
  }
  thread_ = std::thread([this] { run(); });
}

void Prometheus::stop() {
  {
    base::MutexLock lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) {
    thread_.join();
  }
}

void Prometheus::poke() {
  {
    base::MutexLock lock(mu_);
    poked_ = true;
  }
  wake_.notify_all();
}

void Prometheus::run() {
  // mu_ is the lock the condition variable releases while it waits; the
  // refresh itself runs without it, so poke() never waits for one.
  mu_.lock();
  // poked_ is cleared before the refresh, so a poke arriving during the refresh asks for one more
  // pass.
  while (!stopping_) {
    poked_ = false;
    mu_.unlock();
    const auto began = std::chrono::steady_clock::now();
    refresh();
    mu_.lock();
    // Somebody scraped within kWatchedFor. A scrape stores its time before
    // it takes mu_ to wake a dormant refresher, so one that comes while this
    // holds mu_ is seen here or wakes the wait below.
    if (!watched()) {
      // Nobody watches: no refresh by the clock, only after a change (at
      // most every kPokeSpacing) or when a scrape comes.
      while (!stopping_ && std::chrono::steady_clock::now() < began + kPokeSpacing) {
        // Even when nobody watches, the next refresh waits until kPokeSpacing after began: if a
        // refresh began at 0 ms and pokes come at 50 and 120 ms, they produce a single refresh at
        // 200 ms.
        wake_.wait_until(mu_, began + kPokeSpacing);
      }
      // handle clears dormant_ under mu_ and notifies, so a scrape ends this wait as well as a
      // poke or stop.
      dormant_ = !watched();
      while (dormant_ && !poked_ && !stopping_) {
        wake_.wait(mu_);
      }
      // A scrape that ended dormancy (exchange yields true) or a poke means refresh at once. If
      // watched() became true during the spacing wait, the code falls through to the timed wait
      // below. On stop, the outer loop condition exits.
      if (std::exchange(dormant_, false) || poked_) {
        continue;
      }
    }
    while (!stopping_) {
      // due is recomputed on each wake-up, so a poke during the wait moves it from began + 1 s to
      // began + 200 ms. A poke at 500 ms therefore finds the deadline already passed and breaks at
      // once.
      const auto due = began + (poked_ ? kPokeSpacing : kRefreshInterval);
      if (std::chrono::steady_clock::now() >= due) {
        break;
      }
      wake_.wait_until(mu_, due);
    }
  }
  mu_.unlock();
}

bool Prometheus::watched() const {
  const auto last = std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::duration(lastScrape_.load(std::memory_order_relaxed)));
  // scraped_ is checked first, so the initial lastScrape_ of zero ticks is never taken as a recent
  // scrape.
  return scraped_.load(std::memory_order_relaxed) &&
         std::chrono::steady_clock::now() - last < kWatchedFor;
}

void Prometheus::refresh() {
  // Serialises the refresher with any direct caller of refresh, since both read and write frps_
  // and frpsAt_.
  base::MutexLock lock(refreshMu_);
  auto snap = std::make_shared<Snapshot>();
  {
    Exposition out;
    const ProcessStats proc = readProcessStats();
    if (proc.residentBytes) {
      out.family("zentrop_agent_process_resident_memory_bytes", "gauge",
                 "The agent's resident memory.");
      out.sample("zentrop_agent_process_resident_memory_bytes", {},
                 static_cast<double>(*proc.residentBytes));
    }
    if (proc.openFds) {
      out.family("zentrop_agent_process_open_fds", "gauge", "The agent's open file descriptors.");
      out.sample("zentrop_agent_process_open_fds", {}, static_cast<double>(*proc.openFds));
    }
    // Kept apart from state so that render can place the process figures right after the build
    // info.
    snap->process = out.take();
  }
  const auto now = std::chrono::steady_clock::now();
  // frps is asked only after the first scrape, and then when it has never been asked or 10 s have
  // passed. With one refresh per second, that is one frps query per about ten refreshes; the
  // cached frps_ is written into each snapshot in between.
  if (views_.frps && scraped_.load(std::memory_order_relaxed) &&
      (!frps_ || now - frpsAt_ >= kFrpsInterval)) {
    frps_ = views_.frps();
    frpsAt_ = now;
  }
  Exposition out;
  out.reserve(16 << 10);
  writeNginx(out, views_.nginxUp(), views_.routes());
  // Certificates cost a stat of every stored chain and keep a list as long
  // as the domains: read only for an agent somebody scrapes.
  writeCertificates(out, watched() ? views_.certificates() : std::vector<Views::Certificate>(),
                    views_.renewals ? views_.renewals() : std::vector<Views::Renewals>());
  if (frps_) {
    writeFrps(out, *frps_);
  }
  if (views_.upstreams) {
    writeUpstreams(out, views_.upstreams());
  }
  snap->state = out.take();
  // The new snapshot is fully built before this lock is taken, which is held only for the pointer
  // swap. A scrape still holding the old pointer keeps that snapshot alive.
  base::MutexLock swap(snapshotMu_);
  snapshot_ = std::move(snap);
}

std::string Prometheus::render() const {
  std::shared_ptr<const Snapshot> snap;
  {
    base::MutexLock lock(snapshotMu_);
    // Only the pointer is copied under the lock; the rendering below runs without it.
    snap = snapshot_;
  }
  Exposition out;
  out.reserve(snap ? snap->process.size() + snap->state.size() + (16 << 10) : 16 << 10);
  out.family("zentrop_agent_build_info", "gauge", "The agent's version; always 1.");
  out.sample("zentrop_agent_build_info", {{"version", kAgentVersion}}, 1);
  out.family("zentrop_agent_process_start_time_seconds", "gauge",
             "When the agent started, in Unix seconds.");
  out.sample("zentrop_agent_process_start_time_seconds", {}, startTime_);
  std::string text = out.take();
  // Before the first refresh there is no snapshot, so only the live parts are returned.
  if (snap) {
    text += snap->process;
  }
  out = Exposition();
  http_.write(out);
  text += out.text();
  {
    base::MutexLock lock(changesMu_);
    // Without changesVersion, version is nullopt and the changes text is rebuilt on every scrape.
    const std::optional<uint64_t> version =
        views_.changesVersion ? std::optional(views_.changesVersion()) : std::nullopt;
    // When the version is unchanged, the cached text is reused. changesMu_ keeps concurrent
    // scrapes from rebuilding it at the same time.
    if (!version || version != changesVersion_) {
      Exposition changes;
      const nginx::ChangeStats::Snapshot c = views_.changes();
      writeChanges(changes, c);
      writeLastChange(changes, c);
      changesText_ = changes.take();
      changesVersion_ = version;
    }
    text += changesText_;
  }
  if (snap) {
    text += snap->state;
  }
  return text;
}

api::Reply Prometheus::handle(const api::Request&) {
  // The time is stored before mu_ is taken, which is the order run relies on when it checks
  // watched().
  lastScrape_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                    std::memory_order_relaxed);
  scraped_.store(true, std::memory_order_relaxed);
  {
    base::MutexLock lock(mu_);
    // Only a dormant refresher is woken; one in a timed wait keeps its schedule, and this scrape
    // is answered from the existing snapshot.
    if (dormant_) {
      // The refresher slept; this scrape answers from the last snapshot.
      dormant_ = false;
      wake_.notify_all();
    }
  }
  api::Reply r;
  r.status = 200;
  r.contentType = kExpositionContentType;
  r.body = render();
  return r;
}

}  // namespace agent::observe
