#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Pure builders of nginx configuration fragments. Each returns text (possibly
// empty) in which every line ends with exactly one line feed; the same input
// always gives the same text. Nothing here touches a file or keeps state.
//
// "Trimmed" below means with leading and trailing Unicode white space removed
// (base::trimSpace).
namespace nginxtmpl {

struct TLSConfig {
  std::string CertPath;  // inserted as given
  std::string KeyPath;   // inserted as given
  bool TLS13Only = false;
};

struct SecurityHeaders {
  bool Enabled = false;
  bool HTTPS = false;             // the receiving server block serves HTTPS
  int64_t HSTSMaxAgeSeconds = 0;  // <= 0: 31536000
};

struct AccessControl {
  std::vector<std::string> Allow;
  std::vector<std::string> Deny;
  // Ready-made directive text with its own indentation; empty when unused.
  std::string ChinaDeny;
};

struct LimitConfig {
  std::string Zone;   // base zone name; "_req" and "_conn" are appended
  int64_t Rate = 0;   // <= 0: no request limit
  int64_t Burst = 0;  // <= 0: no burst
  int64_t Conn = 0;   // <= 0: no connection limit
};

// ssl_certificate, ssl_certificate_key and ssl_protocols, four-space indent.
std::string SSLDirectives(const TLSConfig& cfg);

// The four security headers (four-space indent) when both Enabled and HTTPS
// hold; otherwise empty.
std::string ServerSecurityHeaders(const SecurityHeaders& cfg);

// Deny lines, the China block (copied with its trailing line feeds reduced to
// one), allow lines and, after at least one allow line, "deny all". Blank
// entries are skipped; the others are trimmed.
std::string AccessDirectives(const AccessControl& cfg, std::string_view indent);

// limit_conn (when Conn > 0), then limit_req (when Rate > 0); empty when the
// trimmed zone is empty.
std::string LimitDirectives(const LimitConfig& cfg, std::string_view indent);

// The Upgrade and Connection proxy headers; a blank expression selects
// $connection_upgrade.
std::string UpgradeHeaders(std::string_view indent, std::string_view connectionExpr);

// http-level zone lines keyed on the client's binary address, 10m each.
// Empty for a blank zone (or a rate below 1).
std::string RateLimitZone(std::string_view zone, int64_t rate);
std::string ConnLimitZone(std::string_view zone);

// Appends part lower-cased (Unicode simple mapping), each code point outside
// a-z and 0-9, and each byte that is not valid UTF-8, as one "_".
void writeZonePart(std::string& buf, std::string_view part);

// prefix through writeZonePart, then each non-blank part (untrimmed) after a
// "_" separator (no separator while the name is still empty).
std::string zoneNameFromParts(std::string_view prefix, std::span<const std::string_view> parts);

// ZoneName("zentrop", "shop.example") == "zentrop_shop_example". Not
// injective: "a-b.example" and "a.b.example" give the same name.
template <class... Parts>
std::string ZoneName(std::string_view prefix, const Parts&... parts) {
  const std::array<std::string_view, sizeof...(Parts)> list{std::string_view(parts)...};
  return zoneNameFromParts(prefix, list);
}

// ZoneName(prefix, domain), except that each "-" of domain becomes "__":
// DomainZoneName("zentrop", "a-b.example") == "zentrop_a__b_example". A domain
// without "-" gets exactly ZoneName's name. Two different lower-case domains
// that base::validDomain accepts never get the same name, and the name holds
// only a-z, 0-9 and "_".
std::string DomainZoneName(std::string_view prefix, std::string_view domain);

}  // namespace nginxtmpl
