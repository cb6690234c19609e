// zentrop-agent: flags and environment, signals, start and stop.

#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/api/listener.h"
#include "agent/app.h"
#include "agent/config.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/sd_notify.h"
#include "base/secret_file.h"
#include "fetch/helper.h"

namespace {

[[noreturn]] void fatal(const std::string& message) {
  base::logLine(message);
  std::_Exit(1);
}

// A service manager that cannot be told is logged once per state and
// otherwise ignored: the agent serves either way.
void notify(const char* state) {
  if (auto r = base::notifyServiceManager(state); !r) {
    base::logLine("notify service manager: " + r.error().message());
  }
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

// The parsed nginx configuration is megabytes at 10,000 routes, built and
// dropped on whichever worker thread asked. Buffers of that size go to mmap
// and back to the system when freed (glibc would otherwise raise the mmap
// threshold after the first such free and keep them on the heap), and two
// arenas rather than one per thread leave fewer heaps holding freed pages.
void tuneAllocator() {
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  ::mallopt(M_ARENA_MAX, 2);
}

}  // namespace

int main(int argc, char** argv) {
  // The download helper of an ACME order (fetch/helper.h), started by the
  // agent itself: nothing of the agent is set up in it.
  if (argc == 2 && argv[1] == fetch::kHelperArg) {
    return fetch::runHelper();
  }
  tuneAllocator();
  ::signal(SIGPIPE, SIG_IGN);

  // The environment gives the defaults; flags override them.
  agent::Config cfg = agent::configFromEnvironment();
  // Read now, and gone from the environment before any thread or child
  // process exists: no child inherits it.
  base::dropFromEnvironment(agent::kEabHmacKeyVariable);
  bool version = false;
  std::string checksumTimeout = std::to_string(cfg.FrpsChecksumTimeout.count());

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
  flags.addString("frps-checksum-timeout", &checksumTimeout,
                  "seconds to wait for the frps release origin's checksum file");
  std::string maxUnauthenticated = std::to_string(cfg.MaxUnauthenticated);
  flags.addString("max-unauthenticated", &maxUnauthenticated,
                  "open connections without a checked token, at most");
  std::string maxBatchItems = std::to_string(cfg.MaxBatchItems);
  flags.addString("max-batch-items", &maxBatchItems,
                  "route changes one batch request may hold, at most");
  std::string auditMaxBytes = std::to_string(cfg.AuditMaxBytes);
  flags.addString("audit-max-bytes", &auditMaxBytes,
                  "rotate the audit file when it would grow past this many bytes");
  flags.addString("acme-directory", &cfg.AcmeDirectory, "ACME directory URL");
  flags.addString("acme-email", &cfg.AcmeEmail, "ACME account contact e-mail");
  flags.addString("acme-ca-file", &cfg.AcmeCAFile, "extra trust anchors for the ACME server (PEM)");
  flags.addString("acme-eab-kid", &cfg.AcmeEABKeyID, "ACME external account binding key id");
  flags.addString("acme-eab-hmac-key", &cfg.AcmeEABHMACKey,
                  "ACME external account binding HMAC key (base64url; visible to other users on "
                  "the command line: prefer -acme-eab-hmac-key-file)");
  flags.addString("acme-eab-hmac-key-file", &cfg.AcmeEABHMACKeyFile,
                  "file holding the ACME external account binding HMAC key (owned by root, mode "
                  "0600 or stricter)");
  flags.addString("acme-profile", &cfg.AcmeProfile, "ACME certificate profile");
  bool recoverOnly = false;
  flags.addBool("recover-only", &recoverOnly,
                "put back an nginx configuration change that a crash or power cut left half done, "
                "then exit (run at boot before nginx)");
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

  if (auto secs = agent::parseSeconds(checksumTimeout)) {
    cfg.FrpsChecksumTimeout = *secs;
  } else {
    std::fprintf(stderr, "invalid value \"%s\" for flag -frps-checksum-timeout: want seconds\n%s",
                 checksumTimeout.c_str(), flags.usage().c_str());
    return 2;
  }
  if (!agent::parseConnectionCount(maxUnauthenticated, &cfg.MaxUnauthenticated)) {
    std::fprintf(stderr,
                 "invalid value \"%s\" for -max-unauthenticated: not a positive integer\n%s",
                 maxUnauthenticated.c_str(), flags.usage().c_str());
    return 2;
  }
  if (!agent::parseByteCount(auditMaxBytes, &cfg.AuditMaxBytes)) {
    std::fprintf(stderr, "invalid value \"%s\" for -audit-max-bytes: not a positive integer\n%s",
                 auditMaxBytes.c_str(), flags.usage().c_str());
    return 2;
  }

  if (!agent::parseConnectionCount(maxBatchItems, &cfg.MaxBatchItems)) {
    std::fprintf(stderr, "invalid value \"%s\" for -max-batch-items: not a positive integer\n%s",
                 maxBatchItems.c_str(), flags.usage().c_str());
    return 2;
  }

  if (version) {
    std::printf("%s %s\n", agent::kServiceName, agent::kAgentVersion);
    return 0;
  }
  if (recoverOnly) {
    auto r = agent::App::recoverOnly(std::move(cfg));
    if (!r) {
      fatal("恢复未完成的 nginx 配置变更失败: " + r.error().message());
    }
    if (*r == agent::App::Recovery::kAgentRunning) {
      base::logLine("zentrop-agent 正在运行，由它恢复自己的变更；未做任何事");
    } else if (*r == agent::App::Recovery::kPutBack) {
      base::logLine("已恢复未完成的 nginx 配置变更");
    }
    return 0;
  }
  if (cfg.Token.empty()) {
    fatal("ZENTROP_AGENT_TOKEN or -token is required");
  }
  if (!cfg.AcmeEABHMACKeyFile.empty()) {
    if (!cfg.AcmeEABHMACKey.empty()) {
      fatal(
          "the ACME EAB HMAC key is given twice: use -acme-eab-hmac-key-file "
          "(ZENTROP_AGENT_ACME_EAB_HMAC_KEY_FILE) alone");
    }
    auto key = base::readSecretFile(cfg.AcmeEABHMACKeyFile);
    if (!key) {
      fatal("ACME EAB HMAC key file: " + key.error().message());
    }
    cfg.AcmeEABHMACKey = std::move(*key);
  }

  auto app = agent::App::create(std::move(cfg));
  if (!app) {
    fatal(app.error().message());
  }
  raiseDescriptorLimit();
  agent::api::ServeLimits limits;
  limits.unauthenticated = (*app)->config().MaxUnauthenticated;
  agent::api::Listener listener((*app)->routeTable(), (*app)->config().Token, limits);
  listener.setObserver(&(*app)->requestObserver());
  const std::string& listen = (*app)->config().ListenAddr;
  if (auto r = listener.bind(listen); !r) {
    fatal(r.error().message());
  }
  // Connections queue on the bound socket from here on, so the service
  // manager may count the agent as started.
  notify("READY=1");
  if (::isatty(2)) {
    base::logLine("zentrop-agent " + std::string(agent::kAgentVersion) + " serving on http://" +
                  listen + "/api/v1/");
  }
  listener.serveUntilSignal();
  notify("STOPPING=1");
  (*app)->stop();
  // A change still running after the stop budget goes back now, rather than
  // leaving files nginx never accepted.
  (*app)->nginx().abortForStop();
  // Handlers still running after the graceful stop (and the background
  // directory resolution) end with the process.
  std::fflush(stdout);
  std::_Exit(0);
}
