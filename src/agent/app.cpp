/*
 * Builds the agent from its Config: make fills in defaults, checks the listen address and token,
 * creates the directories and constructs every component. The components are wired through lambdas
 * that capture this and are only called after construction. create then takes the state
 * directory's shared lock, puts back an interrupted nginx change and starts the background
 * threads. recoverOnly instead takes that lock exclusively and only recovers. routeTable merges
 * every component's routes into one table that the audit layer wraps, and stop halts the threads
 * before the members go.
 */
#include "agent/app.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/log.h"
#include "base/net.h"
#include "base/runner.h"
#include "base/text.h"
#include "fsutil/mkdir.h"

namespace agent {

namespace {

// A value of only spaces counts as blank, as an empty one does.
bool isBlank(std::string_view s) { return base::trimSpace(s).empty(); }

// The defaults of every setting left blank.
void applyDefaults(Config& cfg) {
  if (isBlank(cfg.ListenAddr)) {
    cfg.ListenAddr = "127.0.0.1:7700";
  }
  // No default here: a value of only spaces is made empty, and make then skips it when it creates
  // directories.
  if (isBlank(cfg.NginxConfDir)) {
    cfg.NginxConfDir.clear();
  }
  if (isBlank(cfg.NginxBinary)) {
    cfg.NginxBinary = "nginx";
  }
  if (isBlank(cfg.CertsDir)) {
    cfg.CertsDir = "/var/lib/zentrop-agent/certs";
  }
  if (isBlank(cfg.FrpsConfigPath)) {
    cfg.FrpsConfigPath = "/etc/frp/frps.toml";
  }
  if (isBlank(cfg.FrpsBinary)) {
    cfg.FrpsBinary = "/usr/local/bin/frps";
  } else if (cfg.FrpsBinary[0] != '/') {
    cfg.FrpsBinary = "/usr/local/bin/" + std::string(base::pathBase(cfg.FrpsBinary));
  }
  if (isBlank(cfg.DataDir)) {
    cfg.DataDir = "/var/lib/zentrop-agent";
  }
  if (isBlank(cfg.FrpsReleaseBase)) {
    cfg.FrpsReleaseBase = kDefaultFrpsReleaseBase;
  }
}

// flock(2) on the state directory, where a change keeps its journal: every
// agent holds it shared while it runs, and the recover-only mode takes it
// whole, without waiting. An invalid descriptor when the directory cannot be
// opened (nothing was ever journalled there) and, with busy set, when
// another holds it.
base::UniqueFd lockStateDir(const std::string& dir, bool exclusive, bool* busy) {
  *busy = false;
  // O_CLOEXEC keeps the lock's descriptor out of the commands the agent runs, such as systemctl.
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    return fd;
  }
  // The exclusive lock never waits, so the recover-only mode gives up at once beside a running
  // agent. The shared lock blocks, so an agent's start waits until a recover-only run has let go.
  const int op = exclusive ? LOCK_EX | LOCK_NB : LOCK_SH;
  int rc;
  // The blocking shared lock can be cut short by a signal; it is retried until it succeeds or
  // fails for another reason.
  while ((rc = ::flock(fd.get(), op)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    *busy = errno == EWOULDBLOCK;
    fd.reset();
  }
  return fd;
}

}  // namespace

// Returns true for a loopback host and false for a remote one when allowRemote is set; a remote
// host without it, or an address that does not split, is an error.
base::Result<bool> validateListenAddr(std::string_view addr, bool allowRemote) {
  auto split = base::splitHostPort(base::trimSpace(addr));
  if (!split) {
    return base::fail(split.error().prefixed("Agent 监听地址无效: "));
  }
  std::string_view host = split->first;
  // Brackets left at either end are stripped, so "[::1]" is tested as "::1".
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) {
    host.remove_prefix(1);
  }
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) {
    host.remove_suffix(1);
  }
  // Any host name other than "localhost" is treated as remote; a literal address is tested below
  // instead.
  bool loopback = base::equalFoldASCII(host, "localhost");
  std::string h(host);
  unsigned char buf[16];
  if (inet_pton(AF_INET, h.c_str(), buf) == 1) {
    loopback = buf[0] == 127;
  } else if (inet_pton(AF_INET6, h.c_str(), buf) == 1) {
    static const unsigned char kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    loopback =
        std::equal(buf, buf + 16, kLoop6) || (std::equal(buf, buf + 12, kMapped) && buf[12] == 127);
  }
  if (loopback || allowRemote) {
    return loopback;
  }
  return base::fail(
      base::Error::invalid("检测到 Agent 将监听非回环地址 " + std::string(addr) +
                           "；默认安全模式只监听 127.0.0.1:7700。如确认需要远程监听，请设置 "
                           "ZENTROP_AGENT_ALLOW_REMOTE=1"));
}

// Members are built in their declaration order in the header, not in this list's order. Each
// lambda here must only touch members that exist by the time it is first called.
App::App(Config cfg, HostPaths paths, bool loopback)
    : cfg_(std::move(cfg)),
      paths_(std::move(paths)),
      nginx_(cfg_, paths_, base::systemRunner()),
      health_(nginx_, paths_.StateDir),
      routes_(nginx_, paths_.StateDir, cfg_.CertsDir, cfg_.MaxBatchItems),
      front_(nginx_, paths_.TlsDir, cfg_.DataDir, cfg_.ListenAddr, base::systemRunner()),
      certs_(nginx_, cfg_.CertsDir,
             [this](const std::string& certDir) { return routes_.servesCertDir(certDir); }),
      acme_(
          nginx_,
          certs::AcmeSettings{.directoryUrl = cfg_.AcmeDirectory,
                              .contact = cfg_.AcmeEmail,
                              .caFile = cfg_.AcmeCAFile,
                              .eabKeyId = cfg_.AcmeEABKeyID,
                              .eabHmacKey = cfg_.AcmeEABHMACKey,
                              .profile = cfg_.AcmeProfile,
                              .ordersPerHour = cfg_.AcmeOrdersPerHour,
                              .failedValidationsPerHour = cfg_.AcmeFailedValidationsPerHour},
          paths_.StateDir, cfg_.CertsDir,
          [this](const std::string& certDir) { return routes_.servesCertDir(certDir); },
          certs::ChallengeRoutes{
              // One stat per name, not a listing of the directory.
              .hasRoute =
                  [this](const std::string& domain) {
                    // An empty current directory means no route, so no stat is tried; only a
                    // regular file counts.
                    const std::string dir = nginx_.confDir().current();
                    struct stat st;
                    return !dir.empty() &&
                           ::stat(base::pathJoin(dir, routeFileName(domain)).c_str(), &st) == 0 &&
                           S_ISREG(st.st_mode);
                  },
              .addChallengeLocations =
                  [this](nginx::Change& change, const std::vector<std::string>& domains) {
                    return routes_.addChallengeLocations(change, domains);
                  },
          }),
      frps_(cfg_, paths_, base::systemRunner()),
      host_(cfg_, loopback,
            host::Views{
                .nginxProbe = [this] { return nginx_.probe(); },
                .nginxConfDir = [this] { return nginx_.confDir().current(); },
                .nginxDump = [this] { return nginx_.dump(); },
                .routeNames = [this] { return routes_.routeNames(); },
                .httpsFront =
                    [this] {
                      // Only the HTTPS front's port and its on flag reach the host view.
                      auto [state, on] = front_.state();
                      return std::pair<int64_t, bool>(state.Port, on);
                    },
                .certWarnings = [this] { return acme_.warnings(); },
                .nginxChange = [this] { return nginx_.changeHold(); },
            },
            base::systemRunner()),
      drift_(nginx_, paths_, cfg_.CertsDir),
      audit_(nginx_, paths_.StateDir, cfg_.AuditMaxBytes),
      prometheus_(observe::Views{
          .changes = [this] { return nginx_.changeStats().snapshot(); },
          .changesVersion = [this] { return nginx_.changeStats().version(); },
          .nginxUp = [this] { return nginx_.masterRunning(); },
          .routes =
              [this] {
                const routes::Routes::Summary s = routes_.summary();
                return observe::Views::RouteCounts{s.routes, s.tls, s.limited};
              },
          .certificates =
              [this] {
                std::vector<observe::Views::Certificate> out;
                for (const certs::Certs::Expiry& e : certs_.expiries()) {
                  // notAfter goes out as the raw tick count of its duration since the epoch, as a
                  // double.
                  out.push_back({e.domain, e.source,
                                 static_cast<double>(e.notAfter.time_since_epoch().count())});
                }
                return out;
              },
          .renewals =
              [this] {
                std::vector<observe::Views::Renewals> out;
                for (certs::AcmeManager::Renewals& r : acme_.renewals()) {
                  out.push_back({std::move(r.domain), r.renewed, r.failed});
                }
                return out;
              },
          .frps =
              [this] {
                frps::Frps::Observed o = frps_.observed();
                return observe::Views::Frps{o.installed, std::move(o.version), o.active,
                                            o.dashboard};
              },
          .upstreams =
              [this] {
                pools::Health::Figures f = health_.figures();
                observe::Views::Upstreams out;
                out.servers.reserve(f.servers.size());
                for (pools::Scheduler::Figure& s : f.servers) {
                  out.servers.push_back({std::move(s.key.domain), std::move(s.key.location),
                                         std::move(s.key.address), s.up, s.transitions});
                }
                out.probeSeconds = std::move(f.probeSeconds);
                return out;
              },
      }) {
  // A committed change moves the route and certificate figures: the
  // metrics snapshot follows at once rather than within the second.
  nginx_.changeStats().setOnApplied([this] { prometheus_.poke(); });
  // These hooks are set in the body because drift_ and acme_ are built after routes_ and certs_,
  // which call them.
  routes_.setDriftView([this] { return drift_.routeDrift(); });
  routes_.setPoolMarks([this](const std::string& domain) { return health_.marks(domain); });
  drift_.setPoolFileWriter([this](nginx::Change& change, const std::string& dir,
                                  const std::string& domain, std::string_view content) {
    return routes_.writePoolFile(change, dir, domain, content);
  });
  certs_.setAcmeViews([this](const std::string& d) { return acme_.view(d); },
                      [this] { return acme_.domains(); });
}

base::Result<std::unique_ptr<App>> App::make(Config cfg, HostPaths paths) {
  applyDefaults(cfg);
  // The loopback result is kept and handed to the constructor for host_.
  auto loopback = validateListenAddr(cfg.ListenAddr, cfg.AllowRemote);
  if (!loopback) {
    return base::fail(loopback.error());
  }
  if (isBlank(cfg.Token)) {
    return base::fail(base::Error::invalid("agent token is required"));
  }
  // A blank NginxConfDir is skipped; each other directory is created with its parents, mode 0750.
  for (const std::string* dir : {&cfg.NginxConfDir, &cfg.CertsDir, &cfg.DataDir}) {
    if (isBlank(*dir)) {
      continue;
    }
    if (auto r = fsutil::MkdirAll(*dir, 0750); !r) {
      return base::fail(r.error().wrap("create agent directory"));
    }
  }
  // new, not std::make_unique, since the constructor is private.
  return std::unique_ptr<App>(new App(std::move(cfg), std::move(paths), *loopback));
}

base::Result<std::unique_ptr<App>> App::createForTest(Config cfg, HostPaths paths) {
  return make(std::move(cfg), std::move(paths));
}

base::Result<std::unique_ptr<App>> App::create(Config cfg, HostPaths paths) {
  // An error from make comes back as it is, and no lock, recovery or thread is started.
  auto app = make(std::move(cfg), std::move(paths));
  if (app) {
    // Waits while a recover-only run puts files back.
    bool busy = false;
    (*app)->stateLock_ = lockStateDir((*app)->paths_.StateDir, false, &busy);
    // Before the API listens and before detection writes its probe: a change
    // cut short by a crash or a kill goes back first.
    if (auto r = (*app)->nginx_.recoverInterruptedChange(); !r) {
      // A failed recovery is only logged and start-up goes on; nginx is started only when files
      // were actually put back.
      base::logLine("恢复未完成的 nginx 配置变更失败: " + r.error().message());
    } else if (*r) {
      (*app)->startNginxIfDown();
    }
    (*app)->nginx_.preloadConfDir();
    (*app)->acme_.start();
    (*app)->health_.start();
    (*app)->prometheus_.start();
  }
  return app;
}

base::Result<App::Recovery> App::recoverOnly(Config cfg, HostPaths paths) {
  applyDefaults(cfg);
  bool busy = false;
  // The lock lives until this function returns, over the whole recovery. When the directory cannot
  // be opened, busy stays false and the recovery still runs.
  const base::UniqueFd lock = lockStateDir(paths.StateDir, true, &busy);
  if (busy) {
    return Recovery::kAgentRunning;
  }
  // A separate Nginx built only for the recovery; no other component exists in this mode.
  nginx::Nginx nginx(cfg, paths, base::systemRunner());
  auto recovered = nginx.recoverInterruptedChange();
  if (!recovered) {
    return base::fail(recovered.error());
  }
  return *recovered ? Recovery::kPutBack : Recovery::kNothing;
}

void App::startNginxIfDown() {
  // The change's files were half written when the agent went, and nginx may
  // have started from them and failed (a power cut, and the boot-time
  // recovery did not run or could not put them back); the recovery's reload
  // then found no master to tell. An nginx meant to run starts now, from the
  // files that are back. Without waiting: at 10,000 routes nginx's start
  // (its unit tests the configuration first) outlasts the agent's own
  // start-up budget, and systemd reports how it went.
  if (nginx_.masterRunning().value_or(false)) {
    return;
  }
  base::Runner& runner = base::systemRunner();
  if (runner.run({"systemctl", "is-active", "--quiet", "nginx.service"}).ok()) {
    return;
  }
  // An nginx whose unit is not enabled is not meant to run, so it is left down.
  if (!runner.run({"systemctl", "is-enabled", "--quiet", "nginx.service"}).ok()) {
    base::logLine("nginx 未运行，且 nginx.service 未设为启用，不启动它");
    return;
  }
  if (auto r = base::runCommand(runner, "systemctl", {"start", "--no-block", "nginx.service"});
      !r) {
    base::logLine("恢复后启动 nginx 失败: " + r.error().message());
    return;
  }
  base::logLine("恢复后 nginx 未运行，已请求启动 nginx.service");
}

// stop runs in the body, before any member is destroyed, so no thread reads a component that is
// already gone.
App::~App() { stop(); }

void App::stop() {
  // The metrics refresher stops first, since it reads most of the other components through its
  // views.
  prometheus_.stop();
  health_.stop();
  // The ACME scheduler too, its order under way cut short (it is taken up
  // again at the next start).
  acme_.stop();
}

api::RouteTable App::routeTable() {
  api::RouteTable table = {
      {"GET", "/api/v1/ping", 0, [this](const auto& r) { return ping(r); }, true},
  };
  // Each part is copied out of the initializer list, then its routes are moved onto the end of the
  // table.
  for (api::RouteTable part :
       {host_.routes(), routes_.routes(), health_.routes(), nginx_.routes(), front_.routes(),
        frps_.routes(), certs_.routes(), certs::acmeRoutes(acme_)}) {
    std::move(part.begin(), part.end(), std::back_inserter(table));
  }
  for (api::RouteTable part : {drift_.routes(), audit_.routes()}) {
    std::move(part.begin(), part.end(), std::back_inserter(table));
  }
  for (api::Route& r : prometheus_.routes()) {
    table.push_back(std::move(r));
  }
  // The audit wrap covers the whole table, ping and the metrics routes included.
  table = audit_.wrap(std::move(table));
  // Bound after the wrap, so the metrics see the final routes; requestObserver is valid from here
  // on.
  prometheus_.http().bindRoutes(table);
  return table;
}

api::Reply App::ping(const api::Request&) {
  base::Json j;
  j["ok"] = true;
  j["service"] = kServiceName;
  // Replies {"ok": true, "service": kServiceName} with status 200.
  return api::writeJSON(200, j);
}

}  // namespace agent
