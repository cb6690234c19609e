/*
 * Checks route requests and turns them into nginx server configuration. decodeRouteRequest reads
 * the JSON body into a RouteRequest. validateRoute rejects values that would break a directive or
 * add configuration of their own. nginxRoute writes the file: kManagedMarker, then a port-80
 * server. When HTTPS is redirected, a second 443 server follows; otherwise the same server also
 * listens on 443. Server-level directives come next, then the ACME challenge location, then
 * "location /" with access rules, basic auth, limits and proxy_pass. withChallengeLocation adds
 * the challenge location to a file already rendered, provided it starts with the marker and the
 * port-80 server.
 */
#include "agent/routes/route_render.h"

#include <arpa/inet.h>
#include <re2/re2.h>

#include <string>
#include <tuple>

#include "agent/config.h"
#include "agent/routes/limits.h"
#include "base/domain.h"
#include "base/json.h"
#include "base/text.h"
#include "nginxtmpl/fragments.h"

namespace agent {
namespace {

// Eight spaces: the depth of directives inside a location block within a server block.
constexpr std::string_view kLocationIndent = "        ";

base::Error invalid(std::string_view message) { return base::Error::invalid(std::string(message)); }

// C0 controls, DEL, and the C1 range 0x80 to 0x9F.
bool isControl(char32_t r) { return r < 0x20 || (r >= 0x7F && r <= 0x9F); }

// True when any code point of s is white space, a control character or one
// of the listed ASCII characters. A byte that is not valid UTF-8 counts too.
bool holdsAny(std::string_view s, std::string_view ascii, bool spaceAndControls) {
  for (size_t i = 0; i < s.size();) {
    size_t n;
    const char32_t r = base::decodeRune(s, i, &n);
    // The ASCII list is checked only for code points below 0x80, so no multibyte character can
    // match it.
    if (r < 0x80 && ascii.find(static_cast<char>(r)) != std::string_view::npos) {
      return true;
    }
    // Only a one-byte U+FFFD counts as invalid input here.
    if (spaceAndControls && (isControl(r) || base::isSpaceRune(r) || (r == 0xFFFD && n == 1))) {
      return true;
    }
    i += n;
  }
  return false;
}

bool isDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// An address or network nginx's allow and deny take: IPv4, IPv6, either with
// a /prefix, or the word all.
bool validAccessEntry(std::string_view entry) {
  if (entry == "all") {
    return true;
  }
  std::string_view addr = entry;
  std::string_view prefix;
  const size_t slash = entry.find('/');
  if (slash != std::string_view::npos) {
    addr = entry.substr(0, slash);
    prefix = entry.substr(slash + 1);
    if (!isDigits(prefix) || prefix.size() > 3) {
      return false;
    }
  }
  const std::string a(addr);
  unsigned char buf[16];
  int maxBits;
  if (::inet_pton(AF_INET, a.c_str(), buf) == 1) {
    maxBits = 32;
  } else if (::inet_pton(AF_INET6, a.c_str(), buf) == 1) {
    maxBits = 128;
  } else {
    return false;
  }
  return prefix.empty() || std::stoi(std::string(prefix)) <= maxBits;
}

bool validAccessList(const std::vector<std::string>& entries) {
  for (const std::string& e : entries) {
    // Blank entries are skipped rather than rejected.
    std::string_view v = base::trimSpace(e);
    if (!v.empty() && !validAccessEntry(v)) {
      return false;
    }
  }
  return true;
}

// One nginx size token (20m) or time token (300s, 1m30s, 500ms); blank is
// fine, the directive is then left out.
bool validToken(std::string_view value, const RE2& form) {
  std::string_view v = base::trimSpace(value);
  return v.empty() || RE2::FullMatch(v, form);
}

const RE2& sizeForm() {
  // Example: "20m" and "512" pass, "1.5m" and "20mb" do not. The limit of 18 digits keeps the
  // number within 64 bits.
  static const RE2 re("[0-9]{1,18}[kKmMgG]?");
  return re;
}

const RE2& timeForm() {
  // Zero or more number-and-unit pairs, then a last number whose unit is optional. Example:
  // "1m30s" is "1m" then "30s"; "500ms" and "300" pass too.
  static const RE2 re("(?:[0-9]{1,18}(?:ms|[smhdwMy]))*[0-9]{1,18}(?:ms|[smhdwMy])?");
  return re;
}

// Leaves the block open; the caller closes it with "}".
void emitServerOpen(std::string& out, std::string_view listen, std::string_view domain) {
  out.append("server {\n    listen ").append(listen).append(";\n    server_name ");
  out.append(domain).append(";\n");
}

// ACME HTTP-01 answers come from the challenge directory, in a location of
// their own: allow/deny, the China-only check, basic auth and the limits all
// sit in "location /", so none of them reaches this one (CAs validate from
// addresses nobody publishes).
void emitChallengeLocation(std::string& out, std::string_view stateDir) {
  // With ^~, a matching prefix here stops nginx from also trying regex locations. The alias ends
  // in "/" so the rest of the URI maps to a file in the directory.
  out.append("    location ^~ /.well-known/acme-challenge/ {\n        alias ");
  out.append(acmeChallengeDir(stateDir)).append("/;\n        default_type text/plain;\n    }\n");
}

}  // namespace

std::string acmeChallengeDir(std::string_view stateDir) {
  return base::pathJoin(stateDir, "acme-challenge");
}

// Returns nullopt when the file is not in the expected form or already holds a challenge location;
// otherwise returns the rewritten text.
std::optional<std::string> withChallengeLocation(std::string_view text, std::string_view stateDir) {
  constexpr std::string_view kOpen = "server {\n    listen 80;\n";
  constexpr std::string_view kRedirect = "\n    return 301 https://$host$request_uri;\n";
  constexpr std::string_view kRoot = "\n    location / {\n";
  const std::string_view marker = kManagedMarker;
  // Every release opened its route files with the port-80 server, right
  // after the marker; what does not is nobody's to rewrite here.
  if (!text.starts_with(marker) || !text.substr(marker.size()).starts_with(kOpen) ||
      text.find("/.well-known/acme-challenge/") != std::string_view::npos) {
    return std::nullopt;
  }
  // The first "\n}\n" after the marker closes the port-80 server, so both searches below look only
  // inside it.
  const size_t end = text.find("\n}\n", marker.size());
  if (end == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view server = text.substr(0, end + 1);
  std::string challenge;
  emitChallengeLocation(challenge, stateDir);
  std::string out;
  // A server-level redirect would also answer the challenge. It is replaced by the challenge
  // location plus the same redirect inside "location /". at + 1 keeps the newline before the
  // removed line.
  if (const size_t at = server.find(kRedirect); at != std::string_view::npos) {
    out.append(text.substr(0, at + 1)).append(challenge);
    out.append("    location / {\n        return 301 https://$host$request_uri;\n    }\n");
    // The rest after the redirect line, starting with the server's closing brace.
    out.append(text.substr(at + kRedirect.size()));
    return out;
  }
  // Without a redirect, the challenge location goes just before the existing "location /".
  if (const size_t at = server.find(kRoot); at != std::string_view::npos) {
    out.append(text.substr(0, at + 1)).append(challenge).append(text.substr(at + 1));
    return out;
  }
  return std::nullopt;
}

base::Result<RouteRequest> decodeRouteRequest(const api::Request& req) {
  RouteRequest r;
  // A body that failed to read gets the same answer as one that fails to decode.
  if (req.bodyFailed) {
    return base::fail(invalid("invalid JSON"));
  }
  auto decoded = base::decodeObject(req.body, {
                                                  {"domain", &r.Domain},
                                                  {"upstream", &r.Upstream},
                                                  {"tls", &r.TLS},
                                                  {"cert_dir", &r.CertDir},
                                                  {"websocket", &r.WebSocket},
                                                  {"vhost_port", &r.VhostPort},
                                                  {"redirect_https", &r.RedirectTLS},
                                                  {"allow_ips", &r.AllowIPs},
                                                  {"basic_auth_user", &r.BasicAuthUser},
                                                  {"deny_ips", &r.DenyIPs},
                                                  {"basic_auth_password", &r.BasicAuthPassword},
                                                  {"https_disabled", &r.HTTPSDisabled},
                                                  {"client_max_body_size", &r.ClientMaxBodySize},
                                                  {"proxy_read_timeout", &r.ProxyReadTimeout},
                                                  {"security_headers", &r.SecurityHeaders},
                                                  {"tls13_only", &r.TLS13Only},
                                                  {"rate_limit_rate", &r.RateLimitRate},
                                                  {"rate_limit_burst", &r.RateLimitBurst},
                                                  {"conn_limit_max", &r.ConnLimitMax},
                                                  {"china_only", &r.ChinaOnly},
                                              });
  if (!decoded) {
    return base::fail(invalid("invalid JSON"));
  }
  return r;
}

base::Result<void> validateRoute(const RouteRequest& req) {
  // Checked on the normalized form, the same form nginxRoute and routeCertDir use.
  if (!base::validDomain(base::normalizeDomain(req.Domain))) {
    return base::fail(invalid("invalid domain"));
  }
  // The limit comes from routeFileName, which puts the domain into the route file's name.
  if (base::normalizeDomain(req.Domain).size() > kMaxRouteDomain) {
    return base::fail(invalid("invalid domain: a route's files can be named for at most " +
                              std::to_string(kMaxRouteDomain) + " characters"));
  }
  // Beyond breaking the directive, "$" would let a request header pick where
  // nginx connects, and braces or "#" would open or hide configuration.
  if (base::trimSpace(req.Upstream).empty() || holdsAny(req.Upstream, " \t\r\n;'\"${}#\\", false)) {
    return base::fail(invalid("invalid upstream"));
  }
  // The directory is checked only when TLS is on and one is given; otherwise routeCertDir builds
  // it from the domain.
  if (req.TLS && !base::trimSpace(req.CertDir).empty()) {
    if (!req.CertDir.starts_with('/')) {
      return base::fail(invalid("certificate directory must be absolute"));
    }
    // true also rejects blanks and control characters, which the path would otherwise carry into
    // the ssl directives.
    if (holdsAny(req.CertDir, ";'\"{}#$", true)) {
      return base::fail(invalid("invalid cert_dir"));
    }
  }
  // One line per user in the password file: a ":" or a line feed would forge
  // another entry.
  std::string_view user = base::trimSpace(req.BasicAuthUser);
  // decodeRune sets n before i += n advances; the user is trimmed, but blanks inside it are
  // allowed.
  for (size_t i = 0, n = 0; i < user.size(); i += n) {
    const char32_t r = base::decodeRune(user, i, &n);
    if (r == ':' || isControl(r)) {
      return base::fail(invalid("invalid basic_auth_user"));
    }
  }
  // A password is hashed as sent: blanks at either end would make one that
  // nobody types, and a control character one that no browser sends.
  if (!user.empty() && !base::trimSpace(req.BasicAuthPassword).empty()) {
    std::string_view password = req.BasicAuthPassword;
    if (base::trimSpace(password).size() != password.size()) {
      return base::fail(invalid("invalid basic_auth_password: blanks at either end"));
    }
    for (size_t i = 0, n = 0; i < password.size(); i += n) {
      if (isControl(base::decodeRune(password, i, &n))) {
        return base::fail(invalid("invalid basic_auth_password: control character"));
      }
    }
  }
  // Above these nginx's arithmetic overflows: a rate that answers 429 to
  // every request after the first, a burst that acts as 0.
  for (auto [value, max, name] :
       {std::tuple{req.RateLimitRate, kMaxRateLimitRate, "rate_limit_rate"},
        std::tuple{req.RateLimitBurst, kMaxRateLimitBurst, "rate_limit_burst"},
        std::tuple{req.ConnLimitMax, kMaxConnLimit, "conn_limit_max"}}) {
    // Example: a rate one above kMaxRateLimitRate fails with "invalid rate_limit_rate: at most"
    // and the limit.
    if (value > max) {
      return base::fail(
          invalid(std::string("invalid ") + name + ": at most " + std::to_string(max)));
    }
  }
  if (!validAccessList(req.AllowIPs)) {
    return base::fail(invalid("invalid allow_ips"));
  }
  if (!validAccessList(req.DenyIPs)) {
    return base::fail(invalid("invalid deny_ips"));
  }
  if (!validToken(req.ClientMaxBodySize, sizeForm())) {
    return base::fail(invalid("invalid client_max_body_size"));
  }
  if (!validToken(req.ProxyReadTimeout, timeForm())) {
    return base::fail(invalid("invalid proxy_read_timeout"));
  }
  return {};
}

std::string routeFileName(std::string_view domain) {
  // Example: "a.example" gives "zentrop-a.example.conf".
  std::string name("zentrop-");
  name.append(domain).append(".conf");
  return name;
}

std::string routeCertDir(const RouteRequest& req, std::string_view certsDir) {
  // A given directory is used as written; otherwise certsDir joined with the normalized domain.
  if (!base::trimSpace(req.CertDir).empty()) {
    return req.CertDir;
  }
  return base::pathJoin(certsDir, base::normalizeDomain(req.Domain));
}

std::string sslDirectives(std::string_view certDir, bool tls13Only) {
  // Expects fullchain.pem and privkey.pem in certDir.
  return nginxtmpl::SSLDirectives({.CertPath = base::pathJoin(certDir, "fullchain.pem"),
                                   .KeyPath = base::pathJoin(certDir, "privkey.pem"),
                                   .TLS13Only = tls13Only});
}

base::Result<std::string> nginxRoute(const RouteRequest& req, std::string_view certDir,
                                     const BasicAuthStore& passwords) {
  const std::string domain = base::normalizeDomain(req.Domain);
  // Checked again because the domain goes into server_name, the password file path and the zone
  // key.
  if (!base::validDomain(domain)) {
    return base::fail(invalid("invalid domain"));
  }
  const bool https = req.tlsEnabled();
  std::string out(kManagedMarker);
  // Redirect layout: a port-80 server with only the challenge and the redirect, and a separate 443
  // server that holds the route.
  if (https && req.RedirectTLS) {
    // The redirect lives in "location /" rather than at server level, where
    // it would answer the challenge requests too.
    emitServerOpen(out, "80", domain);
    emitChallengeLocation(out, passwords.stateDir);
    // Closes the port-80 server; everything below goes into the 443 server.
    out.append("    location / {\n        return 301 https://$host$request_uri;\n    }\n}\n\n");
    emitServerOpen(out, "443 ssl", domain);
    out += sslDirectives(certDir, req.TLS13Only);
  } else {
    emitServerOpen(out, "80", domain);
    if (https) {
      // Without a redirect, one server answers both plain HTTP and HTTPS.
      out.append("    listen 443 ssl;\n");
      out += sslDirectives(certDir, req.TLS13Only);
    }
  }
  if (std::string_view v = base::trimSpace(req.ClientMaxBodySize); !v.empty()) {
    out.append("    client_max_body_size ").append(v).append(";\n");
  }
  if (std::string_view v = base::trimSpace(req.ProxyReadTimeout); !v.empty()) {
    out.append("    proxy_read_timeout ").append(v).append(";\n");
  }
  out += nginxtmpl::ServerSecurityHeaders(
      {.Enabled = req.SecurityHeaders, .HTTPS = https, .HSTSMaxAgeSeconds = 0});
  // Only the status codes sit at server level; the limit directives themselves go into "location
  // /" below.
  if (req.RateLimitRate > 0) {
    out.append("    limit_req_status 429;\n");
  }
  if (req.ConnLimitMax > 0) {
    out.append("    limit_conn_status 503;\n");
  }
  if (req.WebSocket) {
    out.append("    proxy_http_version 1.1;\n");
    out += nginxtmpl::UpgradeHeaders("    ", "\"upgrade\"");
  }
  const std::string access = nginxtmpl::AccessDirectives(
      {.Allow = req.AllowIPs,
       .Deny = req.DenyIPs,
       .ChinaDeny = req.ChinaOnly ? std::string(kChinaBlock) : std::string()},
      kLocationIndent);

  std::string auth;
  // The trimmed user decides whether auth is on, matching the checks in validateRoute.
  if (std::string_view user = base::trimSpace(req.BasicAuthUser); !user.empty()) {
    auth.append(kLocationIndent).append("auth_basic \"").append(kBasicAuthRealm).append("\";\n");
    auth.append(kLocationIndent).append("auth_basic_user_file ");
    auth.append(basicAuthFilePath(passwords.stateDir, domain)).append(";\n");
  }
  const std::string limits = nginxtmpl::LimitDirectives({.Zone = zoneKey(domain),
                                                         .Rate = req.RateLimitRate,
                                                         .Burst = req.RateLimitBurst,
                                                         .Conn = req.ConnLimitMax},
                                                        kLocationIndent);
  // In the redirect layout the challenge location already sits in the port-80 server, and the 443
  // server gets none.
  if (!(https && req.RedirectTLS)) {
    emitChallengeLocation(out, passwords.stateDir);
  }
  out.append("    location / {\n").append(access).append(auth).append(limits);
  // The upstream goes in verbatim; validateRoute's character checks are what keep it a single
  // token.
  out.append("        proxy_pass http://").append(req.Upstream).append(";\n");
  out.append(
      "        proxy_set_header Host $host;\n"
      "        proxy_set_header X-Real-IP $remote_addr;\n"
      "        proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
      "        proxy_http_version 1.1;\n"
      "    }\n"
      "}\n");
  return out;
}

}  // namespace agent
