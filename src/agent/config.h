#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/version.h"

namespace agent {

inline constexpr const char* kAgentVersion = base::kAgentVersion;
inline constexpr const char* kServiceName = "zentrop-agent";
// Every file the agent writes into nginx's configuration begins with this line.
inline constexpr const char* kManagedMarker = "# Managed by zentrop-agent. Do not edit.\n";
// A file counts as managed when its content begins with this.
inline constexpr const char* kManagedPrefix = "# Managed by zentrop-agent.";

inline constexpr const char* kDefaultFrpsReleaseBase =
    "https://github.com/fatedier/frp/releases/download/";

// The agent's settings, read once at start-up (flags and environment).
struct Config {
  std::string ListenAddr;
  bool AllowRemote = false;
  std::string Token;
  std::string NginxConfDir;  // empty: not yet known, detected on demand
  std::string NginxBinary;
  std::string CertsDir;
  std::string FrpsConfigPath;
  std::string FrpsBinary;
  std::string DataDir;
  // Where frps release archives are fetched from.
  std::string FrpsReleaseBase = kDefaultFrpsReleaseBase;
  // Where nginx's logs are looked for when its configuration names none.
  std::string NginxLogDir = "/var/log/nginx";
  // How long a reload waits for nginx's master to start new workers before
  // it counts as refused; a master still using CPU then is parsing, and the
  // wait starts again (at most ten minutes in all).
  std::chrono::milliseconds NginxReloadWait = std::chrono::seconds(10);
  // How long frps installation waits for the release origin's checksum file
  // before it counts the origin as unreachable.
  std::chrono::seconds FrpsChecksumTimeout = std::chrono::seconds(10);
  // Download-accelerator prefixes an installation may name, each ending in
  // "/"; empty: the built-in three. A direct download is always allowed.
  std::vector<std::string> FrpsDownloadProxies;
  // Open connections whose token is not checked yet, at most; more are
  // closed as soon as they are accepted.
  size_t MaxUnauthenticated = 256;
  // Changes one POST /api/v1/routes/batch may hold, at most.
  size_t MaxBatchItems = 1000;
  // The audit file is rotated when it would grow past this; five files are
  // kept.
  uint64_t AuditMaxBytes = 10 * 1024 * 1024;
  // ACME: the CA's directory, the account's contact e-mail, extra trust
  // anchors for the CA's HTTPS (PEM file), the external account binding
  // (the HMAC key is never logged nor returned; given itself or as the path
  // of a file holding it, read at start), the profile to ask for, and the
  // budgets kept below the CA's rate limits.
  std::string AcmeDirectory = "https://acme-v02.api.letsencrypt.org/directory";
  std::string AcmeEmail;
  std::string AcmeCAFile;
  std::string AcmeEABKeyID;
  std::string AcmeEABHMACKey;
  std::string AcmeEABHMACKeyFile;
  std::string AcmeProfile;
  int AcmeOrdersPerHour = 100;
  int AcmeFailedValidationsPerHour = 5;
};

// Fixed host locations. Production uses the defaults; unit tests point them
// into a temporary directory.
struct HostPaths {
  // Limit state, password files and the China list live here whatever
  // DataDir says.
  std::string StateDir = "/var/lib/zentrop-agent";
  std::string TlsDir = "/etc/zentrop-agent/tls";
  std::string FrpsUnitPath = "/etc/systemd/system/frps.service";
  std::string ProcDir = "/proc";
  std::vector<std::string> NginxInstallPaths = {"/www/server/nginx/sbin/nginx",
                                                "/usr/local/nginx/sbin/nginx", "/usr/sbin/nginx"};
  // Swept for legacy version directories before detection.
  std::vector<std::string> NginxFixedDirs = {"/etc/nginx/sites-enabled", "/etc/nginx/conf.d",
                                             "/etc/nginx"};
};

// The settings as the environment gives them (ZENTROP_AGENT_*), each with its
// default; flags may override them afterwards. The EAB HMAC key is read, and
// the caller then drops it from the environment (kEabHmacKeyVariable). A blank release base is the
// default one; a duration that is not a positive number of seconds is the
// default one.
Config configFromEnvironment();
inline constexpr const char* kEabHmacKeyVariable = "ZENTROP_AGENT_ACME_EAB_HMAC_KEY";

// A positive whole number of seconds ("10"); nullopt for anything else.
std::optional<std::chrono::seconds> parseSeconds(std::string_view text);
// A connection count as -max-unauthenticated takes it (and an item count as
// -max-batch-items does): a positive decimal integer.
bool parseConnectionCount(std::string_view text, size_t* out);
// A size in bytes as -audit-max-bytes takes it: a positive decimal integer.
bool parseByteCount(std::string_view text, uint64_t* out);

}  // namespace agent
