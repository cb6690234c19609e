/*
 * Runs the upstream health checker. A loop thread asks the scheduler for due probes and hands them
 * to a lazily made transport, whose callbacks feed results back through probeFinished. When the
 * scheduler yields a batch of up/down transitions, a single applier thread renders the affected
 * pool files and the state file and commits them as one nginx change. The commit listener keeps
 * pools_ in step with the route files that other changes commit. HTTP handlers report status and
 * drain or undrain servers. Shared state sits under mu_, and wake_ rouses the loop whenever pools,
 * probe results or a finished batch change.
 */
#include "agent/routes/pools/health.h"

#include <algorithm>

#include "agent/nginx/actor.h"
#include "agent/nginx/change.h"
#include "agent/routes/pools/connections.h"
#include "agent/routes/pools/health_state.h"
#include "agent/routes/route_render.h"
#include "base/domain.h"
#include "base/file.h"
#include "base/log.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "fsutil/atomic_write.h"

namespace agent::pools {

namespace {

constexpr unsigned kPoolFileMode = 0640;
constexpr unsigned kStateMode = 0640;
// Upper bound, in seconds, on how long a drain may wait for nginx's connections to the server to
// end.
constexpr int64_t kMaxDrainWait = 300;
constexpr std::string_view kRouteNotDeployed = "该域名尚未部署反代";
// How often the loop looks for the managed directory while it is unknown.
constexpr auto kLoadRetry = std::chrono::seconds(1);
// How long a stop waits for a change of the checker's under way.
constexpr auto kStopWait = std::chrono::seconds(5);

// Wall time feeds the timestamps that are reported and persisted. Steady time drives the schedule,
// so a jump of the system clock does not shift probes.
base::SysTime wallNow() { return std::chrono::system_clock::now(); }
SteadyTime steadyNow() { return std::chrono::steady_clock::now(); }

// Normalizes a path segment; an invalid domain becomes "", which every handler answers with 400.
std::string pathDomain(std::string_view segment) {
  std::string d = base::normalizeDomain(segment);
  return base::validDomain(d) ? d : "";
}

// The domain of a route file's name, "" for any other name.
std::string routeDomainOfName(std::string_view name) {
  // For example "zentrop-a.example.conf" gives "a.example". The name "zentrop-.conf" on its own is
  // refused by the <= size check, so the domain is never empty.
  constexpr std::string_view kPrefix = "zentrop-";
  constexpr std::string_view kSuffix = ".conf";
  if (name.size() <= kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) ||
      !name.ends_with(kSuffix)) {
    return "";
  }
  return std::string(name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size()));
}

// The domain of a pool file's name, "" for any other name.
std::string poolDomainOfName(std::string_view name) {
  // The prefix is poolFileName of an empty domain minus its last five characters (the length of
  // ".conf"), so this follows poolFileName's naming. The size check again refuses an empty domain.
  const std::string prefix = poolFileName("");
  const std::string_view head = std::string_view(prefix).substr(0, prefix.size() - 5);
  if (name.size() <= prefix.size() || !name.starts_with(head) || !name.ends_with(".conf")) {
    return "";
  }
  return std::string(name.substr(head.size(), name.size() - head.size() - 5));
}

base::Json timeJson(const std::optional<base::SysTime>& t) {
  return t ? base::Json(base::rfc3339(*t)) : base::Json(nullptr);
}

}  // namespace

// The listener is registered here rather than in start(), so commits made before the loop runs
// still update pools_ and the marks.
Health::Health(nginx::Nginx& nginx, std::string stateDir,
               std::function<std::unique_ptr<ProbeTransport>()> makeTransport, Settings settings)
    : nginx_(nginx),
      stateDir_(std::move(stateDir)),
      makeTransport_(std::move(makeTransport)),
      settings_(settings),
      probeSeconds_(base::durationBuckets()),
      sched_(settings.scheduler) {
  nginx_.addCommitListener([this](const nginx::CommittedChange& c) { committed(c); });
}

Health::Health(nginx::Nginx& nginx, std::string stateDir)
    : Health(nginx, std::move(stateDir), makeAsioTransport, Settings{}) {}

// Joins the loop and the applier before the members they use are destroyed.
Health::~Health() { stop(); }

// Clears stopping_ so a checker that was stopped can run again. The loop must not still be
// running, since assigning to a joinable std::thread terminates the process.
void Health::start() {
  {
    base::MutexLock lock(mu_);
    stopping_ = false;
  }
  loop_ = std::thread([this] { run(); });
}

// The order matters. The loop is joined first so no new batch starts. Then at most kStopWait is
// spent waiting for a running apply() to clear applying_; its notify_all ends the wait early.
void Health::stop() {
  {
    base::MutexLock lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (loop_.joinable()) {
    loop_.join();
  }
  bool done;
  {
    base::MutexLock lock(mu_);
    const auto until = std::chrono::steady_clock::now() + kStopWait;
    while (applying_ && std::chrono::steady_clock::now() < until) {
      wake_.wait_until(mu_, until);
    }
    done = !applying_;
  }
  if (applier_.joinable()) {
    if (done) {
      applier_.join();
    } else {
      // A reload that outlasts the stop: the process ends next, and the
      // stop puts that change's files back (Nginx::abortForStop).
      applier_.detach();
    }
  }
  // After the loop: no probe starts any more, and those running end
  // unreported with the transport's thread.
  transport_.reset();
}

// loaded_ is set before anything is read, so an unreadable or corrupt state file, or an unlistable
// directory, is tried once and never again. Kept marks of routes without a pool file here are
// dropped along with kept.
bool Health::ensureLoadedLocked() {
  if (loaded_) {
    return true;
  }
  const std::string dir = nginx_.confDir().current();
  if (base::trimSpace(dir).empty()) {
    return false;
  }
  loaded_ = true;
  // What was marked before a restart, for the routes that still have pools.
  std::map<std::string, RouteMarks> kept;
  // A read error is logged and the checker starts with no marks. A missing file yields an empty
  // value and no log line.
  if (auto text = base::readFileIfExists(healthStatePath(stateDir_)); !text) {
    base::logLine("读取上游健康状态失败: " + text.error().message());
  } else if (*text) {
    if (auto state = decodeHealthState(**text)) {
      kept = std::move(*state);
    } else {
      base::logLine("上游健康状态文件已损坏，重新开始: " + state.error().message());
    }
  }
  auto entries = base::listDir(dir);
  if (!entries) {
    return true;
  }
  for (const base::DirEntry& e : *entries) {
    const std::string domain = poolDomainOfName(e.name);
    if (domain.empty() || e.isDir || pools_.contains(domain)) {
      continue;
    }
    // A pool file counts only if its route file is in force and still describes pools.
    // kept[domain] gives empty marks to a route the state file does not know.
    auto text = nginx_.readInForce(base::pathJoin(dir, routeFileName(domain)));
    if (!text || !*text) {
      continue;
    }
    auto pools = poolsOfRouteText(**text);
    if (!pools) {
      base::logLine("路由 " + domain + " 的上游池无法读取: " + pools.error().message());
      continue;
    }
    if (pools->empty()) {
      continue;
    }
    sched_.setRoute(domain, *pools, kept[domain], steadyNow(), wallNow());
    pools_[domain] = std::move(*pools);
  }
  return true;
}

// Loads on demand, so a route rendered before the loop's first pass still gets the marks kept in
// the state file.
RouteMarks Health::marks(const std::string& domain) {
  base::MutexLock lock(mu_);
  ensureLoadedLocked();
  return sched_.marks(domain);
}

// Runs under the commit's change lock. Only files directly in the managed directory and named like
// route files count. A removed file (no after text), or one whose pools do not parse, leaves the
// route with no pools: setRoute gets an empty set and the route leaves pools_.
void Health::committed(const nginx::CommittedChange& change) {
  bool moved = false;
  bool forgot = false;
  {
    base::MutexLock lock(mu_);
    const std::string dir = nginx_.confDir().current();
    if (!ensureLoadedLocked()) {
      return;
    }
    for (const nginx::CommittedFile& f : change.files) {
      if (base::pathDir(f.path) != base::pathClean(dir)) {
        continue;
      }
      const std::string domain = routeDomainOfName(base::pathBase(f.path));
      if (domain.empty()) {
        continue;
      }
      RoutePools pools;
      if (f.after) {
        auto parsed = poolsOfRouteText(*f.after);
        if (!parsed) {
          base::logLine("路由 " + domain + " 的上游池无法读取: " + parsed.error().message());
        } else {
          pools = std::move(*parsed);
        }
      }
      const RouteMarks before = sched_.marks(domain);
      // No kept marks are passed, so the scheduler decides what survives. Comparing the marks
      // before and after tells whether one was dropped, for instance a marked server removed from
      // its pool.
      sched_.setRoute(domain, pools, {}, steadyNow(), wallNow());
      forgot = forgot || sched_.marks(domain) != before;
      if (pools.empty()) {
        pools_.erase(domain);
      } else {
        pools_[domain] = std::move(pools);
      }
      moved = true;
    }
    // Marks of servers (or routes) that went: the state file forgets them
    // too, so that a route made again with the same servers starts afresh
    // after a restart. The change that dropped them holds the change lock,
    // so no change of the checker's writes the file meanwhile.
    if (forgot) {
      if (auto r = fsutil::atomicWrite(healthStatePath(stateDir_),
                                       encodeHealthState(sched_.allMarks()), kStateMode);
          !r) {
        base::logLine("写入上游健康状态失败: " + r.error().message());
      }
    }
  }
  // Notified after mu_ is released, so the loop can take the lock at once and schedule the new
  // pools.
  if (moved) {
    wake_.notify_all();
  }
}

// Called on the transport's thread. The duration goes to the histogram outside mu_, and the notify
// lets the loop look for transitions the result caused.
void Health::probeFinished(const ServerKey& key, const ProbeOutcome& outcome) {
  probeSeconds_.observe(std::chrono::duration<double>(outcome.took).count());
  {
    base::MutexLock lock(mu_);
    sched_.finished(key, outcome, steadyNow(), wallNow());
  }
  wake_.notify_all();
}

// mu_ is locked by hand because each pass drops it while probes are handed out. If a transport
// reported synchronously, probeFinished would need mu_ from inside that call.
void Health::run() {
  mu_.lock();
  while (!stopping_) {
    if (!ensureLoadedLocked()) {
      wake_.wait_for(mu_, kLoadRetry);
      continue;
    }
    const SteadyTime now = steadyNow();
    std::vector<ProbeTarget> due = sched_.takeDue(now);
    // Only one batch is in flight at a time. Further transitions wait in the scheduler until
    // apply() clears applying_ and wakes the loop.
    if (!applying_) {
      if (auto batch = sched_.takeTransitions(now)) {
        applying_ = true;
        // Assigning over a joinable std::thread terminates the process, so the finished thread is
        // joined first.
        if (applier_.joinable()) {
          applier_.join();  // ended: applying_ was false
        }
        applier_ = std::thread([this, b = std::move(*batch)]() mutable { apply(std::move(b)); });
      }
    }
    const SteadyTime wake = sched_.nextWake(steadyNow());
    mu_.unlock();
    if (!due.empty()) {
      // Made lazily on the loop thread, so a checker with nothing to probe never opens a
      // transport.
      if (!transport_) {
        transport_ = makeTransport_();
      }
      for (const ProbeTarget& t : due) {
        transport_->probe(t, [this, key = t.key](ProbeOutcome o) { probeFinished(key, o); });
      }
    }
    mu_.lock();
    // After handing out probes, the loop passes again at once instead of sleeping. A pending stop
    // skips the wait.
    if (!stopping_ && due.empty()) {
      wake_.wait_until(mu_, wake);
    }
  }
  mu_.unlock();
}

// Runs on the applier thread. The Change is opened before mu_ is taken, keeping the change lock
// first in the lock order. Marks are rendered with the batch laid on top, but the scheduler learns
// the outcome only through settled().
void Health::apply(std::vector<Transition> batch) {
  std::set<std::string> domains;
  base::Json transitions = base::Json::array();
  for (const Transition& t : batch) {
    domains.insert(t.key.domain);
    base::Json j = base::Json::object();
    j["domain"] = t.key.domain;
    j["location"] = t.key.location;
    j["server"] = t.key.address;
    j["state"] = t.down ? "down" : "up";
    if (t.down) {
      j["error"] = t.reason;
    }
    transitions.push_back(std::move(j));
  }
  bool applied = false;
  std::string error;
  {
    nginx::Change change(nginx_);
    // The audit entry names a domain only when the whole batch concerns one domain.
    nginx::ChangeActor actor(nginx::kHealthActor, domains.size() == 1 ? *domains.begin() : "");
    actor.setDetails(base::Json{{"transitions", transitions}});
    const std::string dir = nginx_.confDir().current();
    std::vector<std::pair<std::string, std::string>> files;
    std::string state;
    {
      base::MutexLock lock(mu_);
      // A domain whose route lost its pools after the batch was taken gets no pool file, only its
      // entry in the state file.
      for (const std::string& d : domains) {
        if (auto it = pools_.find(d); it != pools_.end()) {
          files.emplace_back(base::pathJoin(dir, poolFileName(d)),
                             renderPoolFile(d, it->second, sched_.marks(d, &batch)));
        }
      }
      state = encodeHealthState(sched_.allMarks(&batch));
    }
    // A verdict nginx does not see (a drained server's, one in a pool where
    // every server failed) needs no reload: the state file alone records it.
    bool same = true;
    // A missing or unreadable file counts as different. When no domain has a pool file, files is
    // empty and same stays true, so only the state file is written.
    for (const auto& [path, text] : files) {
      auto now = base::readFileIfExists(path);
      same = same && now && *now && **now == text;
    }
    base::Result<void> r;
    if (same) {
      // Committed without nginx: the audit trail and the state file learn
      // the verdicts, and nothing is reloaded.
      r = change.write(healthStatePath(stateDir_), state, kStateMode);
      if (r) {
        change.commit();
        applied = true;
      }
    } else {
      change.countAs(nginx::ChangeKind::kUpstreamHealth);
      for (const auto& [path, text] : files) {
        if (r = change.write(path, text, kPoolFileMode); !r) {
          break;
        }
      }
      if (r) {
        r = change.write(healthStatePath(stateDir_), state, kStateMode);
      }
      if (r) {
        r = change.apply();
        // applied also holds when apply() failed but the change is in force anyway. The log lines
        // then still carry the error.
        applied = r.has_value() || change.inForce();
      }
    }
    if (!r) {
      error = r.error().message();
    }
    // mu_ is taken while the Change is still open, after the change lock, as the lock order
    // requires.
    base::MutexLock lock(mu_);
    sched_.settled(batch, applied, steadyNow(), wallNow());
    applying_ = false;
  }
  for (const Transition& t : batch) {
    std::string line = "上游 " + t.key.domain + " " + t.key.location + " " + t.key.address +
                       (t.down ? " 标记为 down" : " 恢复为 up");
    if (t.down && !t.reason.empty()) {
      line += "（" + t.reason + "）";
    }
    if (!applied) {
      line += " 未生效: " + error;
    } else if (!error.empty()) {
      line += "（" + error + "）";
    }
    base::logLine(line);
  }
  // Wakes the loop so it can start the next batch, and wakes any stop() waiting for applying_ to
  // clear.
  wake_.notify_all();
}

api::RouteTable Health::routes() {
  return {
      {"GET", "/api/v1/routes/{domain}/health", 0,
       [this](const api::Request& r) { return health(r); }},
      {"POST", "/api/v1/routes/{domain}/upstreams/drain", 4096,
       [this](const api::Request& r) { return drain(r); }},
      {"POST", "/api/v1/routes/{domain}/upstreams/undrain", 4096,
       [this](const api::Request& r) { return undrain(r); }},
  };
}

// Answers 404 unless the managed directory is known and the route file is in force. The scheduler
// status and, per pool, the addresses out of rotation are copied under mu_. The socket table and
// worker uids are read after the lock is released.
api::Reply Health::health(const api::Request& req) {
  const std::string domain = pathDomain(req.param("domain"));
  if (domain.empty()) {
    return api::errorReply(400, "invalid domain");
  }
  const std::string dir = nginx_.confDir().current();
  if (base::trimSpace(dir).empty()) {
    return api::errorReply(404, kRouteNotDeployed);
  }
  auto route = nginx_.readInForce(base::pathJoin(dir, routeFileName(domain)));
  if (!route || !*route) {
    return api::errorReply(404, kRouteNotDeployed);
  }
  std::vector<PoolStatus> status;
  std::map<std::string, std::set<std::string>> out;
  {
    base::MutexLock lock(mu_);
    ensureLoadedLocked();
    status = sched_.status(domain);
    if (auto it = pools_.find(domain); it != pools_.end()) {
      const RouteMarks m = sched_.marks(domain);
      // kMainLocation maps to the route's main pool; any other location is matched by path.
      auto poolOf = [&](const std::string& location) -> const Pool* {
        if (location == kMainLocation && it->second.main) {
          return &*it->second.main;
        }
        for (const Location& l : it->second.locations) {
          if (l.path == location) {
            return &l.pool;
          }
        }
        return nullptr;
      };
      for (const PoolStatus& p : status) {
        if (const Pool* pool = poolOf(p.location)) {
          auto pm = m.find(p.location);
          // serversOut gives the addresses these marks keep out of rotation in this pool. A
          // location with no marks uses empty ones.
          out[p.location] = serversOut(*pool, pm == m.end() ? PoolMarks{} : pm->second);
        }
      }
    }
  }
  const std::vector<TcpSocket> sockets = readTcpSockets();
  const std::set<uid_t> uids = nginxWorkerUids();
  bool anyAllDown = false;
  base::Json pools = base::Json::array();
  for (const PoolStatus& p : status) {
    anyAllDown = anyAllDown || p.allDown;
    base::Json servers = base::Json::array();
    for (const ServerStatus& s : p.servers) {
      base::Json j = base::Json::object();
      j["address"] = s.address;
      j["backup"] = s.backup;
      j["state"] = !s.checked ? "unchecked" : s.down ? "down" : "up";
      // operator[] yields an empty set for a pool with no match in pools_, so all its servers show
      // as in rotation.
      j["in_rotation"] = !out[p.location].contains(s.address);
      j["drained"] = s.drained;
      j["since"] = timeJson(s.since);
      j["last_probe"] = timeJson(s.lastProbe);
      j["last_status"] = s.lastStatus;
      j["last_error"] = s.lastError;
      j["last_seconds"] = s.lastSeconds;
      j["consecutive_successes"] = s.consecutiveSuccesses;
      j["consecutive_failures"] = s.consecutiveFailures;
      j["transitions"] = s.transitions;
      j["connections"] = countConnections(sockets, uids, resolveServer(s.address));
      servers.push_back(std::move(j));
    }
    base::Json j = base::Json::object();
    j["location"] = p.location;
    j["lb"] = p.lb;
    j["checked"] = p.checked;
    j["all_down"] = p.allDown;
    j["servers"] = std::move(servers);
    pools.push_back(std::move(j));
  }
  base::Json reply = base::Json::object();
  reply["domain"] = domain;
  reply["all_down"] = anyAllDown;
  reply["pools"] = std::move(pools);
  return api::writeJSON(200, reply);
}

api::Reply Health::drain(const api::Request& req) { return setDrain(req, true); }
api::Reply Health::undrain(const api::Request& req) { return setDrain(req, false); }

// Validates the body, then holds an nginx Change for the whole read, render and write, so no other
// change runs between reading the marks and committing them. The mark is set in every pool that
// holds the address and matches location ("" means all pools). It is set on a copy of the route's
// marks, so a refusal changes nothing.
api::Reply Health::setDrain(const api::Request& req, bool drain) {
  const std::string domain = pathDomain(req.param("domain"));
  if (domain.empty()) {
    return api::errorReply(400, "invalid domain");
  }
  std::string address;
  std::string location;
  int64_t wait = 0;
  if (req.bodyFailed ||
      !base::decodeObject(req.body,
                          {{"address", &address}, {"location", &location}, {"wait", &wait}})) {
    return api::errorReply(400, "invalid JSON");
  }
  address = base::toLower(base::trimSpace(address));
  if (!parseAddress(address)) {
    return api::errorReply(400, "invalid address: host:port of a server of the route's pools");
  }
  if (wait < 0 || wait > kMaxDrainWait) {
    return api::errorReply(400, "invalid wait: from 0 to 300 seconds");
  }
  std::vector<std::string> locations;
  {
    nginx::Change change(nginx_);
    if (auto ready = change.ready(); !ready) {
      return api::errorReply(502, ready.error());
    }
    const std::string dir = nginx_.confDir().current();
    if (base::trimSpace(dir).empty()) {
      return api::errorReply(404, kRouteNotDeployed);
    }
    if (auto route = nginx_.readInForce(base::pathJoin(dir, routeFileName(domain)));
        !route || !*route) {
      return api::errorReply(404, kRouteNotDeployed);
    }
    std::string poolText;
    std::string state;
    bool already = true;
    {
      base::MutexLock lock(mu_);
      ensureLoadedLocked();
      auto it = pools_.find(domain);
      if (it == pools_.end()) {
        return api::errorReply(404, "the route has no upstream pools");
      }
      const RoutePools& pools = it->second;
      RouteMarks marks = sched_.marks(domain);
      // already stays true only if every matching mark already had the requested drained value; in
      // that case nothing is written.
      auto consider = [&](const std::string& loc, const Pool& pool) -> std::optional<api::Reply> {
        if (!location.empty() && location != loc) {
          return std::nullopt;
        }
        auto s = std::find_if(pool.servers.begin(), pool.servers.end(),
                              [&](const UpstreamServer& u) { return u.address == address; });
        if (s == pool.servers.end()) {
          return std::nullopt;
        }
        locations.push_back(loc);
        ServerMark& m = marks[loc][address];
        already = already && m.drained == drain;
        m.drained = drain;
        if (drain) {
          // The check counts the server just marked. In a pool of two with one server already
          // drained, draining the other leaves no undrained server, and the request is refused
          // with 409.
          const bool othersLeft =
              std::any_of(pool.servers.begin(), pool.servers.end(), [&](const UpstreamServer& u) {
                auto pm = marks[loc].find(u.address);
                return pm == marks[loc].end() || !pm->second.drained;
              });
          if (!othersLeft) {
            return api::errorReply(409, "draining " + address + " would leave the pool of " + loc +
                                            " without a server in rotation");
          }
        }
        return std::nullopt;
      };
      if (pools.main) {
        if (auto refused = consider(std::string(kMainLocation), *pools.main)) {
          return *refused;
        }
      }
      for (const Location& l : pools.locations) {
        if (auto refused = consider(l.path, l.pool)) {
          return *refused;
        }
      }
      if (locations.empty()) {
        return api::errorReply(404, "no server " + address + " in the route's pools" +
                                        (location.empty() ? "" : " at " + location));
      }
      // The state file gets every route's marks, with this route's edited copy replacing its own.
      poolText = renderPoolFile(domain, pools, marks);
      std::map<std::string, RouteMarks> all = sched_.allMarks();
      all[domain] = marks;
      state = encodeHealthState(all);
    }
    // A drain or undrain that changes nothing still replies 200, and a drain still waits for
    // connections.
    if (!already) {
      change.countAs(nginx::ChangeKind::kUpstreamDrain);
      // Both writes run before either result is checked, because the initializer list evaluates
      // both calls. The first failure answers 502.
      for (auto r :
           {change.write(base::pathJoin(dir, poolFileName(domain)), poolText, kPoolFileMode),
            change.write(healthStatePath(stateDir_), state, kStateMode)}) {
        if (!r) {
          return api::errorReply(502, r.error());
        }
      }
      if (auto r = change.apply(); !r && !change.inForce()) {
        return api::errorReply(502, r.error());
      }
      // The scheduler learns of the drain only after the change is in force.
      base::MutexLock lock(mu_);
      for (const std::string& loc : locations) {
        sched_.setDrained(ServerKey{domain, loc, address}, drain, wallNow());
      }
    }
  }
  // The change lock is released: counting may wait for open requests.
  auto count = [&] {
    return countConnections(readTcpSockets(), nginxWorkerUids(), resolveServer(address));
  };
  size_t connections = count();
  const SteadyTime deadline = steadyNow() + std::chrono::seconds(wait);
  // Only a drain waits. Connections are recounted every drainPoll until none remain or wait
  // seconds pass; with a wait of 10 and the default 200 ms poll, that is at most about 50 counts.
  // An undrain, or a wait of 0, counts once.
  while (drain && connections > 0 && steadyNow() < deadline) {
    std::this_thread::sleep_for(settings_.drainPoll);
    connections = count();
  }
  base::Json out = base::Json::object();
  out["ok"] = true;
  out["domain"] = domain;
  out["address"] = address;
  out["drained"] = drain;
  out["locations"] = locations;
  out["connections"] = connections;
  return api::writeJSON(200, out);
}

// Scheduler figures are copied under mu_; the histogram snapshot is taken outside the lock.
Health::Figures Health::figures() {
  Figures f;
  {
    base::MutexLock lock(mu_);
    f.servers = sched_.figures();
  }
  f.probeSeconds = probeSeconds_.snapshot();
  return f;
}

}  // namespace agent::pools
