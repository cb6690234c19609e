/*
 * Builds the agent's Config from ZENTROP_AGENT_* variables and holds the numeric parsers these
 * settings share. Plain strings are taken as set; numeric settings go through parseInt64 and
 * replace the Config default only when positive, so an absent, blank, zero, negative or unparsable
 * value leaves the default in place.
 */
#include "agent/config.h"

#include <algorithm>

#include "base/env.h"
#include "base/text.h"

namespace agent {

Config configFromEnvironment() {
  Config cfg;
  cfg.ListenAddr = base::envOr("ZENTROP_AGENT_LISTEN", "127.0.0.1:7700");
  cfg.AllowRemote = base::envBool("ZENTROP_AGENT_ALLOW_REMOTE");
  cfg.Token = base::envOr("ZENTROP_AGENT_TOKEN", "");
  cfg.NginxConfDir = base::envOr("ZENTROP_AGENT_NGINX_CONF_DIR", "");
  cfg.NginxBinary = base::envOr("ZENTROP_AGENT_NGINX_BIN", "");
  cfg.CertsDir = base::envOr("ZENTROP_AGENT_CERTS_DIR", "/var/lib/zentrop-agent/certs");
  cfg.FrpsConfigPath = base::envOr("ZENTROP_AGENT_FRPS_CONFIG", "/etc/frp/frps.toml");
  cfg.FrpsBinary = base::envOr("ZENTROP_AGENT_FRPS_BIN", "frps");
  cfg.DataDir = base::envOr("ZENTROP_AGENT_DATA_DIR", "/var/lib/zentrop-agent");
  cfg.FrpsReleaseBase = base::envOr("ZENTROP_AGENT_FRPS_RELEASE_BASE", kDefaultFrpsReleaseBase);
  // A variable set to the empty string yields "", which would leave no release base, so it falls
  // back to the default.
  if (cfg.FrpsReleaseBase.empty()) {
    cfg.FrpsReleaseBase = kDefaultFrpsReleaseBase;
  }
  cfg.NginxLogDir = base::envOr("ZENTROP_AGENT_NGINX_LOG_DIR", "");
  // Parsed as whole seconds without trimming: "30" gives 30 s, while "0" or "-5" keeps the
  // ten-second default.
  if (long long secs;
      base::parseInt64(base::envOr("ZENTROP_AGENT_NGINX_RELOAD_WAIT", ""), &secs) && secs > 0) {
    cfg.NginxReloadWait = std::chrono::seconds(secs);
  }
  if (auto secs = parseSeconds(base::envOr("ZENTROP_AGENT_FRPS_CHECKSUM_TIMEOUT", ""))) {
    cfg.FrpsChecksumTimeout = *secs;
  }
  const std::string proxies = base::envOr("ZENTROP_AGENT_FRPS_DOWNLOAD_PROXIES", "");
  // Each field of the value becomes one prefix; an empty or unset variable leaves the list empty.
  for (std::string_view prefix : base::fields(proxies)) {
    cfg.FrpsDownloadProxies.emplace_back(prefix);
  }
  if (size_t n; parseConnectionCount(base::envOr("ZENTROP_AGENT_MAX_UNAUTHENTICATED", ""), &n)) {
    cfg.MaxUnauthenticated = n;
  }
  if (size_t n; parseConnectionCount(base::envOr("ZENTROP_AGENT_MAX_BATCH_ITEMS", ""), &n)) {
    cfg.MaxBatchItems = n;
  }
  if (uint64_t n; parseByteCount(base::envOr("ZENTROP_AGENT_AUDIT_MAX_BYTES", ""), &n)) {
    cfg.AuditMaxBytes = n;
  }
  // Only a non-empty value replaces the CA directory that Config sets by default.
  if (std::string dir = base::envOr("ZENTROP_AGENT_ACME_DIRECTORY", ""); !dir.empty()) {
    cfg.AcmeDirectory = dir;
  }
  cfg.AcmeEmail = base::envOr("ZENTROP_AGENT_ACME_EMAIL", "");
  cfg.AcmeCAFile = base::envOr("ZENTROP_AGENT_ACME_CA_FILE", "");
  cfg.AcmeEABKeyID = base::envOr("ZENTROP_AGENT_ACME_EAB_KID", "");
  // The variable's name is a shared constant, so the caller can drop the same variable from the
  // environment after reading it.
  cfg.AcmeEABHMACKey = base::envOr(kEabHmacKeyVariable, "");
  cfg.AcmeEABHMACKeyFile = base::envOr("ZENTROP_AGENT_ACME_EAB_HMAC_KEY_FILE", "");
  cfg.AcmeProfile = base::envOr("ZENTROP_AGENT_ACME_PROFILE", "");
  if (size_t n; parseConnectionCount(base::envOr("ZENTROP_AGENT_ACME_ORDERS_PER_HOUR", ""), &n)) {
    // Clamped before the int cast so a huge count cannot overflow int: 250000 becomes 100000.
    cfg.AcmeOrdersPerHour = static_cast<int>(std::min<size_t>(n, 100000));
  }
  if (size_t n;
      parseConnectionCount(base::envOr("ZENTROP_AGENT_ACME_FAILED_VALIDATIONS_PER_HOUR", ""), &n)) {
    cfg.AcmeFailedValidationsPerHour = static_cast<int>(std::min<size_t>(n, 100000));
  }
  return cfg;
}

std::optional<std::chrono::seconds> parseSeconds(std::string_view text) {
  long long secs = 0;
  if (!base::parseInt64(text, &secs) || secs <= 0) {
    return std::nullopt;
  }
  return std::chrono::seconds(secs);
}

bool parseConnectionCount(std::string_view text, size_t* out) {
  long long n = 0;
  // Surrounding whitespace is trimmed first, so " 8 " gives 8; zero, negatives and non-numbers
  // return false and leave *out untouched.
  if (!base::parseInt64(base::trimSpace(text), &n) || n <= 0) {
    return false;
  }
  *out = static_cast<size_t>(n);
  return true;
}

bool parseByteCount(std::string_view text, uint64_t* out) {
  long long n = 0;
  if (!base::parseInt64(base::trimSpace(text), &n) || n <= 0) {
    return false;
  }
  *out = static_cast<uint64_t>(n);
  return true;
}

}  // namespace agent
