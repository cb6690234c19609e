/*
 * Builds the agent's single Server and its HTTP route table. createQuiet fills blank settings with
 * defaults and checks the listen address and token before creating any directory. Only then does
 * it construct the Server through the private constructor. create does the same, then starts the
 * background resolution of the managed nginx directory, which the destructor joins. routeTable
 * binds each method and path pattern to a member handler that captures this, so the Server must
 * outlive the table.
 */
#include "agent/server.h"

#include <arpa/inet.h>

#include "base/net.h"
#include "base/text.h"
#include "fsutil/mkdir.h"

namespace agent {

namespace {

// Whitespace-only settings count as unset, just like empty ones.
bool isBlank(std::string_view s) { return base::trimSpace(s).empty(); }

}  // namespace

base::Result<bool> validateListenAddr(std::string_view addr, bool allowRemote) {
  auto split = base::splitHostPort(base::trimSpace(addr));
  if (!split) {
    return base::fail(split.error().prefixed("Agent 监听地址无效: "));
  }
  std::string_view host = split->first;
  // Strips any run of brackets from both ends, so "[::1]" reaches inet_pton as a bare IPv6
  // literal.
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) {
    host.remove_prefix(1);
  }
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) {
    host.remove_suffix(1);
  }
  // Only "localhost", in any letter case, counts among names; any other host name is treated as
  // non-loopback.
  bool loopback = base::equalFoldASCII(host, "localhost");
  std::string h(host);
  unsigned char buf[16];
  if (inet_pton(AF_INET, h.c_str(), buf) == 1) {
    loopback = buf[0] == 127;
  } else if (inet_pton(AF_INET6, h.c_str(), buf) == 1) {
    static const unsigned char kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // IPv6 matches only when the address equals kLoop6 exactly, or when its first 12 bytes equal
    // kMapped and byte 12 is 127.
    loopback = std::equal(buf, buf + 16, kLoop6) ||
               (std::equal(buf, buf + 12, kMapped) && buf[12] == 127);
  }
  if (loopback || allowRemote) {
    return loopback;
  }
  return base::fail(base::Error::invalid(
      "检测到 Agent 将监听非回环地址 " + std::string(addr) +
      "；默认安全模式只监听 127.0.0.1:7700。如确认需要远程监听，请设置 ZENTROP_AGENT_ALLOW_REMOTE=1"));
}

// Private, so every Server goes through createQuiet's defaults and checks.
Server::Server(Config cfg, HostPaths paths, bool loopback)
    : cfg_(std::move(cfg)), paths_(std::move(paths)), listenLoopback_(loopback) {}

// The preload thread calls into this object, so it must finish before members are destroyed.
Server::~Server() {
  if (preloadThread_.joinable()) {
    preloadThread_.join();
  }
}

base::Result<std::unique_ptr<Server>> Server::createQuiet(Config cfg, HostPaths paths) {
  // Defaults are applied before validation. A blank NginxConfDir is cleared to empty, meaning it
  // is detected later rather than given a default.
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
  // The token is checked after the defaults but before any directory is created, so an invalid
  // config creates nothing.
  if (isBlank(cfg.Token)) {
    return base::fail(base::Error::invalid("agent token is required"));
  }
  // Directories are made with mode 0750, skipping an empty NginxConfDir. The first failure aborts,
  // and directories already made are left in place.
  for (const std::string* dir : {&cfg.NginxConfDir, &cfg.CertsDir, &cfg.DataDir}) {
    if (isBlank(*dir)) {
      continue;
    }
    if (auto r = fsutil::MkdirAll(*dir, 0750); !r) {
      return base::fail(r.error().wrap("create agent directory"));
    }
  }
  // new is used because the constructor is private.
  return std::unique_ptr<Server>(new Server(std::move(cfg), std::move(paths), *loopback));
}

base::Result<std::unique_ptr<Server>> Server::create(Config cfg, HostPaths paths) {
  auto s = createQuiet(std::move(cfg), std::move(paths));
  if (s) {
    (*s)->preloadNginxConfDir();
  }
  return s;
}

std::string Server::nginxConfDirCopy() const {
  // NginxConfDir can change under mu_ after start-up, so readers copy it while holding the lock.
  std::lock_guard lock(mu_);
  return cfg_.NginxConfDir;
}

api::RouteTable Server::routeTable() {
  // Turns a member handler pointer into a callable bound to this Server.
  auto bind = [this](api::Reply (Server::*h)(const api::Request&)) {
    return [this, h](const api::Request& req) { return (this->*h)(req); };
  };
  // The fifth field is set only on ping and metrics.
  return {
      {"GET", "/api/v1/ping", 0, bind(&Server::ping), true},
      {"GET", "/api/v1/status", 0, bind(&Server::status)},
      {"GET", "/api/v1/routes", 0, bind(&Server::routes)},
      {"PUT", "/api/v1/routes", 32768, bind(&Server::putRoute)},
      {"GET", "/api/v1/routes/{domain}/conf", 0, bind(&Server::routeConf)},
      {"GET", "/api/v1/routes/{domain}/versions", 0, bind(&Server::routeVersions)},
      {"GET", "/api/v1/routes/{domain}/versions/{name}", 0, bind(&Server::routeVersion)},
      {"POST", "/api/v1/routes/{domain}/versions/{name}/rollback", 0, bind(&Server::rollbackRoute)},
      {"PUT", "/api/v1/china-cidr", 16777216, bind(&Server::putChinaCIDR)},
      {"POST", "/api/v1/nginx/install", 0, bind(&Server::installNginx)},
      {"PUT", "/api/v1/transport/https", 2097152, bind(&Server::putHTTPSProxy)},
      {"GET", "/api/v1/transport/https", 0, bind(&Server::getHTTPSProxy)},
      {"DELETE", "/api/v1/transport/https", 0, bind(&Server::deleteHTTPSProxy)},
      {"GET", "/api/v1/firewall", 0, bind(&Server::firewallStatus)},
      {"POST", "/api/v1/firewall/allow", 4096, bind(&Server::firewallAllow)},
      {"DELETE", "/api/v1/routes/{domain}", 0, bind(&Server::deleteRoute)},
      {"PUT", "/api/v1/frps/config", 524288, bind(&Server::putFRPSConfig)},
      {"POST", "/api/v1/frps/install", 4096, bind(&Server::installFRPS)},
      {"POST", "/api/v1/frps/action", 1024, bind(&Server::frpsAction)},
      {"POST", "/api/v1/certs", 2097152, bind(&Server::putCertificate)},
      {"GET", "/api/v1/metrics", 0, bind(&Server::metrics), true},
      {"GET", "/api/v1/logs/nginx", 0, bind(&Server::nginxLogs)},
      {"GET", "/api/v1/frps/config", 0, bind(&Server::frpsConfig)},
      {"GET", "/api/v1/certs", 0, bind(&Server::certs)},
      {"POST", "/api/v1/nginx/reload", 0, bind(&Server::nginxReload)},
  };
}

// Replies 200 with ok and the service name, without touching any server state.
api::Reply Server::ping(const api::Request&) {
  base::Json j;
  j["ok"] = true;
  j["service"] = kServiceName;
  return api::writeJSON(200, j);
}

}  // namespace agent
