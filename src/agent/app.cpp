#include "agent/app.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/log.h"
#include "base/net.h"
#include "base/runner.h"
#include "base/text.h"
#include "fsutil/mkdir.h"

namespace agent {

namespace {

bool isBlank(std::string_view s) { return base::trimSpace(s).empty(); }

}  // namespace

base::Result<bool> validateListenAddr(std::string_view addr, bool allowRemote) {
  auto split = base::splitHostPort(base::trimSpace(addr));
  if (!split) {
    return base::fail(split.error().prefixed("Agent 监听地址无效: "));
  }
  std::string_view host = split->first;
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) {
    host.remove_prefix(1);
  }
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) {
    host.remove_suffix(1);
  }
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

App::App(Config cfg, HostPaths paths, bool loopback)
    : cfg_(std::move(cfg)),
      paths_(std::move(paths)),
      nginx_(cfg_, paths_, base::systemRunner()),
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
                      auto [state, on] = front_.state();
                      return std::pair<int64_t, bool>(state.Port, on);
                    },
                .certWarnings = [this] { return acme_.warnings(); },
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
      }) {
  // A committed change moves the route and certificate figures: the
  // metrics snapshot follows at once rather than within the second.
  nginx_.changeStats().setOnApplied([this] { prometheus_.poke(); });
  routes_.setDriftView([this] { return drift_.routeDrift(); });
  certs_.setAcmeViews([this](const std::string& d) { return acme_.view(d); },
                      [this] { return acme_.domains(); });
}

base::Result<std::unique_ptr<App>> App::make(Config cfg, HostPaths paths) {
  if (isBlank(cfg.ListenAddr)) {
    cfg.ListenAddr = "127.0.0.1:7700";
  }
  auto loopback = validateListenAddr(cfg.ListenAddr, cfg.AllowRemote);
  if (!loopback) {
    return base::fail(loopback.error());
  }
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
  if (isBlank(cfg.Token)) {
    return base::fail(base::Error::invalid("agent token is required"));
  }
  for (const std::string* dir : {&cfg.NginxConfDir, &cfg.CertsDir, &cfg.DataDir}) {
    if (isBlank(*dir)) {
      continue;
    }
    if (auto r = fsutil::MkdirAll(*dir, 0750); !r) {
      return base::fail(r.error().wrap("create agent directory"));
    }
  }
  return std::unique_ptr<App>(new App(std::move(cfg), std::move(paths), *loopback));
}

base::Result<std::unique_ptr<App>> App::createForTest(Config cfg, HostPaths paths) {
  return make(std::move(cfg), std::move(paths));
}

base::Result<std::unique_ptr<App>> App::create(Config cfg, HostPaths paths) {
  auto app = make(std::move(cfg), std::move(paths));
  if (app) {
    // Before the API listens and before detection writes its probe: a change
    // cut short by a crash or a kill goes back first.
    if (auto r = (*app)->nginx_.recoverInterruptedChange(); !r) {
      base::logLine("恢复未完成的 nginx 配置变更失败: " + r.error().message());
    }
    (*app)->nginx_.preloadConfDir();
    (*app)->acme_.start();
    (*app)->prometheus_.start();
  }
  return app;
}

App::~App() { stop(); }

void App::stop() {
  prometheus_.stop();
  // The ACME scheduler too, its order under way cut short (it is taken up
  // again at the next start).
  acme_.stop();
}

api::RouteTable App::routeTable() {
  api::RouteTable table = {
      {"GET", "/api/v1/ping", 0, [this](const auto& r) { return ping(r); }, true},
  };
  for (api::RouteTable part : {host_.routes(), routes_.routes(), nginx_.routes(), front_.routes(),
                               frps_.routes(), certs_.routes(), certs::acmeRoutes(acme_)}) {
    std::move(part.begin(), part.end(), std::back_inserter(table));
  }
  for (api::RouteTable part : {drift_.routes(), audit_.routes()}) {
    std::move(part.begin(), part.end(), std::back_inserter(table));
  }
  for (api::Route& r : prometheus_.routes()) {
    table.push_back(std::move(r));
  }
  table = audit_.wrap(std::move(table));
  prometheus_.http().bindRoutes(table);
  return table;
}

api::Reply App::ping(const api::Request&) {
  base::Json j;
  j["ok"] = true;
  j["service"] = kServiceName;
  return api::writeJSON(200, j);
}

}  // namespace agent
