#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/api/message.h"
#include "agent/routes/basic_auth.h"
#include "base/error.h"

// A route: one nginx server file per domain that proxies to an upstream. This
// module decodes and checks the controller's description of a route and
// renders the file's text.
namespace agent {

// The body of PUT /api/v1/routes. Every key may be missing.
struct RouteRequest {
  std::string Domain;                 // "domain"
  std::string Upstream;               // "upstream": host:port after http://
  bool TLS = false;                   // "tls"
  std::string CertDir;                // "cert_dir"
  bool WebSocket = false;             // "websocket"
  int64_t VhostPort = 0;              // "vhost_port": check request port; <= 0 none
  bool RedirectTLS = false;           // "redirect_https"
  std::vector<std::string> AllowIPs;  // "allow_ips"
  std::string BasicAuthUser;          // "basic_auth_user"
  std::vector<std::string> DenyIPs;   // "deny_ips"
  std::string BasicAuthPassword;      // "basic_auth_password"
  bool HTTPSDisabled = false;         // "https_disabled": overrides TLS
  std::string ClientMaxBodySize;      // "client_max_body_size"
  std::string ProxyReadTimeout;       // "proxy_read_timeout"
  bool SecurityHeaders = false;       // "security_headers"
  bool TLS13Only = false;             // "tls13_only"
  int64_t RateLimitRate = 0;          // "rate_limit_rate"
  int64_t RateLimitBurst = 0;         // "rate_limit_burst"
  int64_t ConnLimitMax = 0;           // "conn_limit_max"
  bool ChinaOnly = false;             // "china_only"

  // HTTPS is served: TLS and not HTTPSDisabled.
  bool tlsEnabled() const { return TLS && !HTTPSDisabled; }
};

// Refuses clients outside the mainland-China list (the variable comes from
// the shared geo file).
inline constexpr std::string_view kChinaBlock =
    "        if ($zentrop_china_client = 0) { return 403; }\n";
inline constexpr std::string_view kBasicAuthRealm = "Zentrop Protected";

// Where nginx finds ACME HTTP-01 challenge files: stateDir + "/acme-challenge".
// Every route's port-80 server answers /.well-known/acme-challenge/ from it.
std::string acmeChallengeDir(std::string_view stateDir);

// A route file that an earlier release wrote, before port-80 servers
// answered ACME HTTP-01 requests, in the form nginxRoute writes now: the
// challenge location before its port-80 server's "location /", and a
// server-level redirect there moved into "location /" (it sent the CA to
// port 443). nullopt when text is not a route file of the agent's, already
// answers challenges, or does not open with a port-80 server of a known form:
// such a file is left as it is. Pure.
std::optional<std::string> withChallengeLocation(std::string_view text, std::string_view stateDir);

// Decodes the request body by the agent's body rules. Any failure, an
// oversized body included, is an invalid-input error "invalid JSON".
base::Result<RouteRequest> decodeRouteRequest(const api::Request& req);

// The checks a request passes before anything is written; the error message
// is the reply text (status 400). Beyond the domain, upstream and certificate
// directory, every value that reaches the server file is checked so that no
// request can add directives: addresses and networks, size and time tokens,
// the basic-auth user. Never changes req.
base::Result<void> validateRoute(const RouteRequest& req);

// The largest limits a route accepts. nginx keeps a rate as requests per
// 1000 s and multiplies it by the milliseconds since a client's last request,
// so a larger rate overflows for a client that comes back after a long pause
// (100000 r/s stays exact for about three years); a burst is kept times 1000;
// nginx itself refuses more than 65535 connections.
inline constexpr int64_t kMaxRateLimitRate = 100000;
inline constexpr int64_t kMaxRateLimitBurst = 1000000000;
inline constexpr int64_t kMaxConnLimit = 65535;

// The longest domain whose route files fit a file name (255 bytes): its
// hidden version directory ".zentrop-" + domain + ".conf.versions".
inline constexpr size_t kMaxRouteDomain = 255 - 23;

// "zentrop-" + domain + ".conf", the name that marks a route file.
std::string routeFileName(std::string_view domain);

// The certificate directory a route uses: CertDir as given when it is not
// blank, else certsDir joined with the normalized domain.
std::string routeCertDir(const RouteRequest& req, std::string_view certsDir);

// The three TLS lines for certDir/fullchain.pem and certDir/privkey.pem.
std::string sslDirectives(std::string_view certDir, bool tls13Only);

// The complete text of the route's server file for a validated request. The
// domain is rendered normalized (server_name, password file, zone names), so
// callers use base::normalizeDomain for the file name and state keys too. A
// route with a basic-auth user names its password file in passwords (which
// the caller writes, see planBasicAuthSecret). A domain that is not valid
// fails rendering.
base::Result<std::string> nginxRoute(const RouteRequest& req, std::string_view certDir,
                                     const BasicAuthStore& passwords);

}  // namespace agent
