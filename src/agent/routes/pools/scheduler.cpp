/*
 * Keeps each server's health state in servers_ and each route's list of pools in routes_.
 * ServerKey orders by domain first, so all servers of one domain sit next to each other and can be
 * walked as a range. The caller loops. takeDue hands out due probes and marks them in flight, and
 * finished moves the consecutive counts. takeTransitions collects servers whose counts call for a
 * new verdict into one batch once the window has passed. settled puts that batch into force or
 * postpones it, and nextWake says when to loop again. batchOut_ allows one batch at a time, and
 * windowStart_ holds when the current window opened.
 */
#include "agent/routes/pools/scheduler.h"

#include <algorithm>

namespace agent::pools {

namespace {

using std::chrono::milliseconds;

// Upper bound on nextWake, so a caller with nothing due still wakes once an hour.
constexpr auto kIdleWake = std::chrono::hours(1);

ProbeTarget probeOf(const ServerKey& key, const HealthCheck& check, const HostPort& endpoint) {
  ProbeTarget t;
  t.key = key;
  t.check = check;
  t.endpoint = endpoint;
  // Example: with no host in the check, a route for a.example probes with Host: a.example.
  t.hostHeader = check.host.empty() ? key.domain : check.host;
  // An empty or unparsable time-out falls back to one second.
  t.timeout = parseDuration(check.timeout).value_or(milliseconds(1000));
  return t;
}

}  // namespace

Scheduler::Scheduler(Settings settings) : settings_(settings), random_(settings.seed) {}

// Shortens each period by a random fraction below jitter, never lengthens it. Example: interval
// 1000 ms, jitter 0.1: u lies in [0, 0.1), so the period is just over 900 ms to 1000 ms.
std::chrono::steady_clock::duration Scheduler::period(milliseconds interval) {
  std::uniform_real_distribution<double> u(0, settings_.jitter);
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval *
                                                                         (1 - u(random_)));
}

// Rebuilds domain's pool list (the main pool first, under kMainLocation, then each location) and
// collects its servers in kept. Every existing entry for the domain is then erased and kept is
// merged back in.
void Scheduler::setRoute(const std::string& domain, const RoutePools& pools,
                         const RouteMarks& initial, SteadyTime now, base::SysTime wallNow) {
  Route route;
  if (pools.main) {
    route.pools.push_back({std::string(kMainLocation), *pools.main});
  }
  for (const Location& loc : pools.locations) {
    route.pools.push_back({loc.path, loc.pool});
  }
  // Built apart from servers_ so that the range sweep below can erase every remaining entry of the
  // domain: the servers the new pools no longer name.
  std::map<ServerKey, Server> kept;
  for (const PoolEntry& entry : route.pools) {
    const PoolMarks* marks = nullptr;
    if (auto it = initial.find(entry.location); it != initial.end()) {
      marks = &it->second;
    }
    for (const UpstreamServer& spec : entry.pool.servers) {
      ServerKey key{domain, entry.location, spec.address};
      Server s;
      bool fresh = true;
      // A known server carries over its whole state: counts, verdict, in-flight flag and due time.
      // initial is ignored for it.
      if (auto old = servers_.find(key); old != servers_.end()) {
        s = std::move(old->second);
        servers_.erase(old);
        fresh = false;
      } else if (marks != nullptr) {
        if (auto m = marks->find(spec.address); m != marks->end()) {
          s.down = m->second.down;
          s.drained = m->second.drained;
        }
      }
      s.spec = spec;
      // Read before probe is replaced. A server whose pool has just gained a check gets a random
      // first probe, while one already checked keeps its due time.
      const bool wasChecked = s.probe.has_value();
      if (entry.pool.health) {
        auto endpoint = parseAddress(spec.address);
        s.probe = probeOf(key, *entry.pool.health, endpoint.value_or(HostPort{}));
        s.interval = parseDuration(entry.pool.health->interval).value_or(milliseconds(1000));
        s.rise = entry.pool.health->rise;
        s.fall = entry.pool.health->fall;
        if (fresh || !wasChecked) {
          // Spread out: the first probe somewhere in the first interval.
          std::uniform_real_distribution<double> u(0, 1);
          // Example: interval 1 s and a draw of 0.25 put the first probe 250 ms after now.
          s.due = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(s.interval *
                                                                                        u(random_));
        }
      } else {
        // Nobody would ever find it up again: no verdict without a check.
        s.probe.reset();
        s.down = false;
        // Cleared so that a check added later starts from zero rather than from stale counts.
        s.successes = s.failures = 0;
      }
      // Set only on first sight; after that only settled and setDrained move it.
      if (!s.since) {
        s.since = wallNow;
      }
      kept.emplace(std::move(key), std::move(s));
    }
  }
  // Servers of domain that are gone; a probe in flight finds nobody.
  for (auto it = servers_.lower_bound(ServerKey{domain, "", ""});
       it != servers_.end() && it->first.domain == domain;) {
    it = servers_.erase(it);
  }
  // No key of the domain is left in servers_, so every node of kept moves across without a
  // collision.
  servers_.merge(kept);
  // A route with no pools is forgotten; its servers were already erased above.
  if (route.pools.empty()) {
    routes_.erase(domain);
  } else {
    routes_[domain] = std::move(route);
  }
}

std::vector<ProbeTarget> Scheduler::takeDue(SteadyTime now) {
  std::vector<ProbeTarget> out;
  for (auto& [key, s] : servers_) {
    // Skipped: unchecked servers, servers with a probe outstanding, and servers not yet due.
    if (!s.probe || s.inFlight || s.due > now) {
      continue;
    }
    s.inFlight = true;
    // The next due time is set when the probe is handed out, not when it ends, so probes keep a
    // steady rhythm.
    s.due = now + period(s.interval);
    // A copy of the target; the caller must report back through finished with its key.
    out.push_back(*s.probe);
  }
  return out;
}

void Scheduler::finished(const ServerKey& key, const ProbeOutcome& outcome, SteadyTime now,
                         base::SysTime wallNow) {
  auto it = servers_.find(key);
  if (it == servers_.end()) {
    return;
  }
  Server& s = it->second;
  s.inFlight = false;
  // A probe that took longer than the interval: the next one at once.
  s.due = std::max(s.due, now);
  s.lastProbe = wallNow;
  s.lastStatus = outcome.status;
  s.lastSeconds = std::chrono::duration<double>(outcome.took).count();
  // The counts are consecutive: a pass clears failures and a failure clears successes. Example:
  // with rise 3, pass, fail, pass gives successes 1, not 2.
  if (outcome.ok) {
    s.lastError.clear();
    ++s.successes;
    s.failures = 0;
  } else {
    s.lastError = outcome.error;
    ++s.failures;
    s.successes = 0;
  }
}

// Example: a down server with rise 2 wants up after 2 passes in a row; an up server with fall 3
// wants down after 3 failures. Unchecked servers never want a change.
bool Scheduler::wanted(const Server& s) {
  if (!s.probe) {
    return false;
  }
  return s.down ? s.successes >= s.rise : s.failures >= s.fall;
}

// Also blocked: a server already in the batch that is out, one waiting out a refused change
// (retryAfter), and one within holdDown of its last transition.
bool Scheduler::ready(const Server& s, SteadyTime now) const {
  return wanted(s) && !s.inBatch && now >= s.retryAfter &&
         (!s.lastTransition || now >= *s.lastTransition + settings_.holdDown);
}

std::optional<std::vector<Transition>> Scheduler::takeTransitions(SteadyTime now) {
  // While a batch is out, nothing else is handed out until settled is called.
  if (batchOut_) {
    return std::nullopt;
  }
  bool any = false;
  for (const auto& [key, s] : servers_) {
    if (ready(s, now)) {
      any = true;
      break;
    }
  }
  if (!any) {
    // Nothing is ready, so the next ready server opens a fresh window.
    windowStart_.reset();
    return std::nullopt;
  }
  if (!windowStart_) {
    windowStart_ = now;
  }
  // Example: window 100 ms and a first ready server at t. Calls before t + 100 ms return nullopt.
  // The batch then takes every server ready by that time, in every domain.
  if (now < *windowStart_ + settings_.window) {
    return std::nullopt;
  }
  std::vector<Transition> batch;
  for (auto& [key, s] : servers_) {
    if (ready(s, now)) {
      s.inBatch = true;
      // The new verdict is the opposite of the one in force; a reason is given only for going
      // down.
      batch.push_back({key, !s.down, s.down ? "" : s.lastError});
    }
  }
  windowStart_.reset();
  // Cleared only by settled, which the caller must call with this batch whether or not it applied
  // it.
  batchOut_ = true;
  return batch;
}

void Scheduler::settled(const std::vector<Transition>& batch, bool applied, SteadyTime now,
                        base::SysTime wallNow) {
  // Cleared first, so that the next batch can go out even if every key here has since gone.
  batchOut_ = false;
  for (const Transition& t : batch) {
    auto it = servers_.find(t.key);
    if (it == servers_.end()) {
      continue;
    }
    Server& s = it->second;
    s.inBatch = false;
    if (!applied) {
      // A refused change is retried only after a hold-down; until then ready rejects the server.
      s.retryAfter = now + settings_.holdDown;
      continue;
    }
    // A pool that lost its check meanwhile keeps its servers up.
    if (s.probe && s.down != t.down) {
      s.down = t.down;
      s.since = wallNow;
      // Starts the hold-down that ready enforces before this server's next transition.
      s.lastTransition = now;
      ++s.transitions;
    }
  }
}

// The earliest of three times: the due time of each checked server without a probe outstanding,
// the end of the wait of each server that wants a change, and the close of an open window.
SteadyTime Scheduler::nextWake(SteadyTime now) const {
  SteadyTime wake = now + kIdleWake;
  for (const auto& [key, s] : servers_) {
    if (s.probe && !s.inFlight) {
      wake = std::min(wake, s.due);
    }
    // Ignored while a batch is out: takeTransitions can do nothing until settled.
    if (wanted(s) && !s.inBatch && !batchOut_) {
      SteadyTime at = s.retryAfter;
      if (s.lastTransition) {
        at = std::max(at, *s.lastTransition + settings_.holdDown);
      }
      if (at > now) {
        wake = std::min(wake, at);
      } else if (!windowStart_) {
        // Ready: takeTransitions opens the window.
        wake = now;
      }
    }
  }
  // An open window needs a call when it closes, so that its batch is taken.
  if (windowStart_ && !batchOut_) {
    wake = std::min(wake, *windowStart_ + settings_.window);
  }
  // Due times already past come back as now, never earlier.
  return std::max(wake, now);
}

// Only servers that are down or drained appear, so a domain with every server up and undrained
// gives an empty map.
RouteMarks Scheduler::marks(const std::string& domain,
                            const std::vector<Transition>* pending) const {
  RouteMarks out;
  for (auto it = servers_.lower_bound(ServerKey{domain, "", ""});
       it != servers_.end() && it->first.domain == domain; ++it) {
    ServerMark m{.down = it->second.down, .drained = it->second.drained};
    // pending shows the marks a change would write before settled puts it into force.
    if (pending != nullptr) {
      for (const Transition& t : *pending) {
        if (t.key == it->first) {
          m.down = t.down;
        }
      }
    }
    if (m.down || m.drained) {
      out[it->first.location][it->first.address] = m;
    }
  }
  return out;
}

// Walks routes_, and leaves out domains whose marks are empty.
std::map<std::string, RouteMarks> Scheduler::allMarks(
    const std::vector<Transition>* pending) const {
  std::map<std::string, RouteMarks> out;
  for (const auto& [domain, route] : routes_) {
    if (RouteMarks m = marks(domain, pending); !m.empty()) {
      out[domain] = std::move(m);
    }
  }
  return out;
}

void Scheduler::setDrained(const ServerKey& key, bool drained, base::SysTime wallNow) {
  auto it = servers_.find(key);
  // since moves only on a real change, so repeating a drain keeps its start time.
  if (it != servers_.end() && it->second.drained != drained) {
    it->second.drained = drained;
    it->second.since = wallNow;
  }
}

std::vector<PoolStatus> Scheduler::status(const std::string& domain) const {
  std::vector<PoolStatus> out;
  auto route = routes_.find(domain);
  if (route == routes_.end()) {
    return out;
  }
  // Marks in force, without pending, so allDown shows the verdicts in force.
  const RouteMarks m = marks(domain);
  for (const PoolEntry& entry : route->second.pools) {
    PoolStatus p;
    p.location = entry.location;
    p.lb = entry.pool.lb;
    p.checked = entry.pool.health.has_value();
    auto pm = m.find(entry.location);
    // False whenever the location has no marks at all.
    p.allDown = pm != m.end() && allDown(entry.pool, pm->second);
    for (const UpstreamServer& spec : entry.pool.servers) {
      auto it = servers_.find(ServerKey{domain, entry.location, spec.address});
      if (it == servers_.end()) {
        continue;
      }
      const Server& s = it->second;
      p.servers.push_back(ServerStatus{.address = spec.address,
                                       .backup = spec.backup,
                                       .checked = s.probe.has_value(),
                                       .down = s.down,
                                       .drained = s.drained,
                                       .since = s.since,
                                       .lastProbe = s.lastProbe,
                                       .lastError = s.lastError,
                                       .lastStatus = s.lastStatus,
                                       .lastSeconds = s.lastSeconds,
                                       .consecutiveSuccesses = s.successes,
                                       .consecutiveFailures = s.failures,
                                       .transitions = s.transitions});
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<Scheduler::Figure> Scheduler::figures() const {
  std::vector<Figure> out;
  out.reserve(servers_.size());
  for (const auto& [key, s] : servers_) {
    // up is the health verdict alone; a drained server still counts as up here.
    out.push_back({key, !s.down, s.transitions});
  }
  return out;
}

size_t Scheduler::probed() const {
  // Counts servers of checked pools, whether or not a probe is outstanding.
  return static_cast<size_t>(std::count_if(
      servers_.begin(), servers_.end(), [](const auto& e) { return e.second.probe.has_value(); }));
}

}  // namespace agent::pools
