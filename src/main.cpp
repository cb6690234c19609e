// zentrop-agent: flags and environment, signals, start and stop.

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/api/listener.h"
#include "agent/server.h"
#include "base/env.h"
#include "base/flags.h"
#include "base/log.h"

namespace {

[[noreturn]] void fatal(const std::string& message) {
  base::logLine(message);
  std::_Exit(1);
}

// Services often start with a soft limit of 1024 descriptors, which a
// thousand idle connections use up; the hard limit is what the administrator
// allows.
void raiseDescriptorLimit() {
  struct rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);

  agent::Config cfg;
  cfg.ListenAddr = base::envOr("ZENTROP_AGENT_LISTEN", "127.0.0.1:7700");
  cfg.AllowRemote = base::envBool("ZENTROP_AGENT_ALLOW_REMOTE");
  cfg.Token = base::envOr("ZENTROP_AGENT_TOKEN", "");
  cfg.NginxConfDir = base::envOr("ZENTROP_AGENT_NGINX_CONF_DIR", "");
  cfg.CertsDir = base::envOr("ZENTROP_AGENT_CERTS_DIR", "/var/lib/zentrop-agent/certs");
  cfg.FrpsConfigPath = base::envOr("ZENTROP_AGENT_FRPS_CONFIG", "/etc/frp/frps.toml");
  cfg.FrpsBinary = base::envOr("ZENTROP_AGENT_FRPS_BIN", "frps");
  cfg.DataDir = base::envOr("ZENTROP_AGENT_DATA_DIR", "/var/lib/zentrop-agent");
  bool version = false;

  base::FlagSet flags("zentrop-agent");
  flags.addString("listen", &cfg.ListenAddr, "agent listen address");
  flags.addBool("allow-remote", &cfg.AllowRemote, "allow non-loopback listen address");
  flags.addString("token", &cfg.Token, "agent bearer token");
  flags.addString("nginx-conf-dir", &cfg.NginxConfDir,
                  "managed nginx config directory（留空自动探测 Nginx 实际加载的 vhost 目录）");
  flags.addString("certs-dir", &cfg.CertsDir, "certificate directory");
  flags.addString("frps-config", &cfg.FrpsConfigPath, "frps config path");
  flags.addString("frps-bin", &cfg.FrpsBinary, "frps binary");
  flags.addString("data-dir", &cfg.DataDir, "agent data directory");
  flags.addBool("version", &version, "print agent version and exit");

  std::vector<std::string> args(argv + 1, argv + argc);
  switch (flags.parse(args)) {
    case base::FlagSet::Outcome::kOk:
      break;
    case base::FlagSet::Outcome::kHelp:
      std::fputs(flags.usage().c_str(), stderr);
      return 0;
    case base::FlagSet::Outcome::kError:
      std::fprintf(stderr, "%s\n%s", flags.error().c_str(), flags.usage().c_str());
      return 2;
  }

  if (version) {
    std::printf("%s %s\n", agent::kServiceName, agent::kAgentVersion);
    return 0;
  }
  if (cfg.Token.empty()) {
    fatal("ZENTROP_AGENT_TOKEN or -token is required");
  }
  cfg.NginxBinary = base::envOr("ZENTROP_AGENT_NGINX_BIN", "");

  auto server = agent::Server::create(std::move(cfg));
  if (!server) {
    fatal(server.error().message());
  }
  raiseDescriptorLimit();
  agent::api::Listener listener((*server)->routeTable(), (*server)->config().Token);
  if (auto r = listener.bind((*server)->config().ListenAddr); !r) {
    fatal(r.error().message());
  }
  listener.serveUntilSignal();
  // Handlers still running after the graceful stop (and the background
  // directory resolution) end with the process.
  std::fflush(stdout);
  std::_Exit(0);
}
