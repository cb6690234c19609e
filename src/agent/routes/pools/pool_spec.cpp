/*
 * Decodes, validates, normalizes and re-encodes the pools of a route: an optional server list for
 * the route itself and a list of path locations, each with its own servers, balancing method and
 * optional health check. Input takes the path rawPoolsOf, decodePools, validatePools, routePools.
 * rawPoolsOf picks the keys without regard to case, decodePools checks only JSON shapes and types,
 * validatePools checks values and limits, and routePools lowercases addresses and hosts and fills
 * in round_robin. poolsLine stores the result as a comment line in the route file, and
 * poolsOfRouteText reads it back through the same path, so stored pools meet the same rules as new
 * ones.
 */
#include "agent/routes/pools/pool_spec.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "base/domain.h"
#include "base/text.h"

namespace agent::pools {

namespace {

// Begins with "#" so nginx reads the stored line as a comment; poolsLine writes it and
// poolsOfRouteText looks for it on the line after the managed marker.
constexpr std::string_view kPoolsLinePrefix = "# pools ";
constexpr std::string_view kChallengePrefix = "/.well-known/acme-challenge/";
constexpr size_t kMaxLocationPath = 512;
constexpr size_t kMaxHealthPath = 1024;
constexpr size_t kMaxExpectBody = 1024;
constexpr size_t kMaxStatusItems = 16;

using std::chrono::milliseconds;

// One message for every shape or type error, naming no field; value errors go through invalid()
// with a field path.
base::Error invalidJSON() { return base::Error::invalid("invalid JSON"); }

// A nested record decoded by the body rules (base::decodeObject).
base::Result<void> decodeFields(const base::Json& v,
                                std::initializer_list<base::JsonField> fields) {
  // Serializes the value back to text so nested records are decoded by the same rules as a whole
  // body.
  return base::decodeObject(v.dump(), fields);
}

// The value of key in object by the body rules: of the keys equal to it
// without regard to ASCII case, the last wins; null when none.
base::Json member(const base::Json& object, std::string_view key) {
  // Scans every key instead of stopping at the first match, so among keys equal without regard to
  // case the last in iteration order wins.
  base::Json out;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (base::equalFoldASCII(it.key(), key)) {
      out = it.value();
    }
  }
  return out;
}

base::Error invalid(const std::string& field, std::string_view why) {
  return base::Error::invalid("invalid " + field + ": " + std::string(why));
}

bool isDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// True for an empty string; each caller checks emptiness on its own.
bool onlyOf(std::string_view s, std::string_view extra) {
  return std::all_of(s.begin(), s.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           extra.find(c) != std::string_view::npos;
  });
}

// A host name as nginx's resolver and the agent's probes look it up: labels
// of letters, digits and hyphens (no hyphen at either end), the last one not
// all digits (which the C library would take for part of an IPv4 address).
bool validHostName(std::string_view host) {
  if (host.empty() || host.size() > 253) {
    return false;
  }
  std::vector<std::string_view> labels = base::split(host, '.');
  for (std::string_view l : labels) {
    // An empty label also refuses a leading, trailing or doubled dot, such as "app..internal".
    if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-' || !onlyOf(l, "-")) {
      return false;
    }
  }
  // "host.123" is refused here; a dotted all-digit string reaches this only after inet_pton has
  // already refused it as IPv4.
  return !isDigits(labels.back());
}

std::optional<uint16_t> parsePort(std::string_view s) {
  // A leading zero refuses "0" and "080", and at most five digits keeps stoi in range; "65536"
  // passes here but fails the range check.
  if (!isDigits(s) || s.size() > 5 || s.front() == '0') {
    return std::nullopt;
  }
  const int v = std::stoi(std::string(s));
  if (v < 1 || v > 65535) {
    return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

// codes: "200", "200-399", comma-separated.
bool validExpectStatus(std::string_view expect) {
  // Each item must be one code or a low-high range; at most 16 items.
  std::vector<std::string_view> items = base::split(expect, ',');
  if (items.size() > kMaxStatusItems) {
    return false;
  }
  for (std::string_view item : items) {
    const size_t dash = item.find('-');
    std::string_view lo = item.substr(0, dash);
    std::string_view hi = dash == std::string_view::npos ? lo : item.substr(dash + 1);
    // Exactly three digits on each side, so "0200" and "20" are refused and stoi cannot overflow.
    if (!isDigits(lo) || !isDigits(hi) || lo.size() != 3 || hi.size() != 3) {
      return false;
    }
    const int a = std::stoi(std::string(lo));
    const int b = std::stoi(std::string(hi));
    // "200-399" passes; "399-200" fails a > b; a lone "600" has a = b = 600 and fails b > 599.
    if (a < 100 || b > 599 || a > b) {
      return false;
    }
  }
  return true;
}

// A request path for the HTTP probe: a leading "/", at most 1024 characters from the listed set,
// and each "%" followed by two hex digits.
bool validHealthPath(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.size() > kMaxHealthPath ||
      !onlyOf(path, "-._~!$&'()*+,;=:@/?%")) {
    return false;
  }
  for (size_t i = path.find('%'); i != std::string_view::npos; i = path.find('%', i + 1)) {
    // A "%" too near the end fails the bound check: in "/a%2" the "%" is at 2 and 2 + 2 reaches
    // the size 4.
    if (i + 2 >= path.size() || !std::isxdigit(static_cast<unsigned char>(path[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(path[i + 2]))) {
      return false;
    }
  }
  return true;
}

// Why nginx would refuse a location path, never match it, or match it in
// place of the ACME challenge location; "" when it is fine.
std::string locationPathFault(std::string_view path) {
  if (path.empty() || path.front() != '/') {
    return "must start with /";
  }
  // "/" is reserved because the route's own pool, keyed "/" in RouteMarks, serves it.
  if (path == "/") {
    return "/ is served by the route's own upstream";
  }
  if (path.size() > kMaxLocationPath) {
    return "at most " + std::to_string(kMaxLocationPath) + " characters";
  }
  if (!onlyOf(path, "-._~/:@!*+,=")) {
    return "only letters, digits and - . _ ~ / : @ ! * + , =";
  }
  // nginx merges slashes and resolves dot segments before it matches a
  // location, so such a path would never be matched.
  std::vector<std::string_view> segments = base::split(path.substr(1), '/');
  for (size_t i = 0; i < segments.size(); ++i) {
    const bool last = i + 1 == segments.size();
    if ((segments[i].empty() && !last) || segments[i] == "." || segments[i] == "..") {
      return "no empty, . or .. segments (nginx would never match it)";
    }
  }
  // Any path under the challenge prefix is refused, so the agent's challenge location keeps
  // serving those requests.
  if (base::startsWith(path, kChallengePrefix)) {
    return "the ACME challenge location stays the agent's";
  }
  return "";
}

// Null means the key was absent and gives no servers; only shapes and types are checked here, and
// validatePool checks values.
base::Result<std::vector<UpstreamServer>> decodeServers(const base::Json& v) {
  std::vector<UpstreamServer> out;
  if (v.is_null()) {
    return out;
  }
  if (!v.is_array()) {
    return base::fail(invalidJSON());
  }
  for (const base::Json& e : v) {
    if (!e.is_object()) {
      return base::fail(invalidJSON());
    }
    UpstreamServer s;
    if (!decodeFields(e, {{"address", &s.address},
                          {"weight", &s.weight},
                          {"backup", &s.backup},
                          {"max_fails", &s.maxFails},
                          {"fail_timeout", &s.failTimeout}})) {
      return base::fail(invalidJSON());
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Null means no health check, while any object, even {}, gives one that validateHealth must then
// accept.
base::Result<std::optional<HealthCheck>> decodeHealth(const base::Json& v) {
  if (v.is_null()) {
    return std::nullopt;
  }
  if (!v.is_object()) {
    return base::fail(invalidJSON());
  }
  HealthCheck h;
  if (!decodeFields(v, {{"type", &h.type},
                        {"path", &h.path},
                        {"interval", &h.interval},
                        {"timeout", &h.timeout},
                        {"rise", &h.rise},
                        {"fall", &h.fall},
                        {"expect_status", &h.expectStatus},
                        {"expect_body", &h.expectBody},
                        {"host", &h.host}})) {
    return base::fail(invalidJSON());
  }
  return h;
}

base::Result<std::string> decodeLb(const base::Json& v) {
  std::string lb;
  if (!base::decodeString(v, &lb)) {
    return base::fail(invalidJSON());
  }
  return lb;
}

// at is the field path for messages, such as "health" or "locations[0].health".
base::Result<void> validateHealth(const HealthCheck& h, const std::string& at) {
  if (h.type != "http" && h.type != "tcp") {
    return base::fail(invalid(at + ".type", "http or tcp"));
  }
  if (!validHealthPath(h.path)) {
    return base::fail(invalid(at + ".path",
                              "a path starting with / of at most 1024 letters, "
                              "digits, %XX escapes and - . _ ~ ! $ & ' ( ) * + , ; "
                              "= : @ / ?"));
  }
  auto interval = parseDuration(h.interval);
  if (!interval || *interval < milliseconds(100) || *interval > std::chrono::hours(1)) {
    return base::fail(invalid(at + ".interval", "a duration from 100ms to 1h, such as 1s"));
  }
  auto timeout = parseDuration(h.timeout);
  if (!timeout || *timeout < milliseconds(100) || *timeout > std::chrono::seconds(60)) {
    return base::fail(invalid(at + ".timeout", "a duration from 100ms to 60s, such as 1s"));
  }
  if (h.rise < 1 || h.rise > 100) {
    return base::fail(invalid(at + ".rise", "from 1 to 100"));
  }
  if (h.fall < 1 || h.fall > 100) {
    return base::fail(invalid(at + ".fall", "from 1 to 100"));
  }
  if (!validExpectStatus(h.expectStatus)) {
    return base::fail(invalid(at + ".expect_status",
                              "status codes (100 to 599) and ranges such as 200-399, "
                              "comma-separated"));
  }
  if (h.expectBody.size() > kMaxExpectBody) {
    return base::fail(invalid(at + ".expect_body", "at most 1024 bytes"));
  }
  // An empty host is allowed; a given one is checked lowercased, as makePool stores it.
  if (!h.host.empty() && !base::validDomain(base::toLower(h.host))) {
    return base::fail(invalid(at + ".host", "a domain"));
  }
  return {};
}

base::Result<void> validatePool(const std::vector<UpstreamServer>& servers, const std::string& lb,
                                const std::optional<HealthCheck>& health, const std::string& at) {
  // Gives messages like "upstreams[0].address" for the route's pool and
  // "locations[2].upstreams[0].address" for a location's.
  const std::string prefix = at.empty() ? "" : at + ".";
  if (servers.size() > kMaxServers) {
    return base::fail(invalid(prefix + "upstreams", "at most 64 servers"));
  }
  // An empty lb passes; makePool turns it into round_robin.
  if (!lb.empty() && lb != kRoundRobin && lb != kLeastConn && lb != kIpHash) {
    return base::fail(invalid(prefix + "lb", "round_robin, least_conn or ip_hash"));
  }
  std::set<std::string> seen;
  for (size_t i = 0; i < servers.size(); ++i) {
    const UpstreamServer& s = servers[i];
    const std::string name = prefix + "upstreams[" + std::to_string(i) + "]";
    if (!parseAddress(s.address)) {
      return base::fail(invalid(name + ".address",
                                "host:port with an IPv4 address, an IPv6 address in brackets or "
                                "a host name, and a port from 1 to 65535"));
    }
    // Compared lowercased, as makePool stores addresses, so "App:80" and "app:80" are the same
    // server and cannot share one address key in the marks.
    if (!seen.insert(base::toLower(s.address)).second) {
      return base::fail(invalid(name + ".address", s.address + " is given twice"));
    }
    if (s.weight < 1 || s.weight > 1000) {
      return base::fail(invalid(name + ".weight", "from 1 to 1000"));
    }
    if (s.maxFails < 0 || s.maxFails > 100) {
      return base::fail(invalid(name + ".max_fails", "from 0 to 100"));
    }
    // nginx reads fail_timeout in whole seconds: "ms" is not its unit here.
    auto t = parseDuration(s.failTimeout);
    // "1500ms" parses but is refused for its unit; "0s" falls below 1s; "10s", "5m" and "2h" pass.
    if (!t || s.failTimeout.ends_with("ms") || *t < std::chrono::seconds(1) ||
        *t > std::chrono::hours(24)) {
      return base::fail(
          invalid(name + ".fail_timeout", "a duration from 1s to 24h in s, m or h, such as 10s"));
    }
    // nginx takes no backup server in an ip_hash pool.
    if (s.backup && lb == kIpHash) {
      return base::fail(invalid(name + ".backup", "ip_hash takes no backup server"));
    }
  }
  if (health) {
    return validateHealth(*health, prefix + "health");
  }
  return {};
}

// Call only on validated input; lowercasing makes addresses match mark keys and the duplicate
// check in validatePool.
Pool makePool(const std::vector<UpstreamServer>& servers, const std::string& lb,
              const std::optional<HealthCheck>& health) {
  Pool p;
  p.servers = servers;
  for (UpstreamServer& s : p.servers) {
    s.address = base::toLower(s.address);
  }
  p.lb = lb.empty() ? std::string(kRoundRobin) : lb;
  p.health = health;
  if (p.health) {
    p.health->host = base::toLower(p.health->host);
  }
  return p;
}

// Writes every field, defaults included, under the keys decodeServers reads, so a stored line
// decodes back to the same servers.
base::Json serversJson(const std::vector<UpstreamServer>& servers) {
  base::Json out = base::Json::array();
  for (const UpstreamServer& s : servers) {
    base::Json j = base::Json::object();
    j["address"] = s.address;
    j["weight"] = s.weight;
    j["backup"] = s.backup;
    j["max_fails"] = s.maxFails;
    j["fail_timeout"] = s.failTimeout;
    out.push_back(std::move(j));
  }
  return out;
}

base::Json healthJson(const HealthCheck& h) {
  base::Json j = base::Json::object();
  j["type"] = h.type;
  j["path"] = h.path;
  j["interval"] = h.interval;
  j["timeout"] = h.timeout;
  j["rise"] = h.rise;
  j["fall"] = h.fall;
  j["expect_status"] = h.expectStatus;
  j["expect_body"] = h.expectBody;
  j["host"] = h.host;
  return j;
}

// lb is always written because makePool has filled it; health is left out when absent, so
// decodeHealth reads null and gives no check on read-back.
void putPool(base::Json& j, const Pool& p) {
  j["upstreams"] = serversJson(p.servers);
  j["lb"] = p.lb;
  if (p.health) {
    j["health"] = healthJson(*p.health);
  }
}

}  // namespace

// At most six digits, so stoll cannot overflow and the largest value is 999999h; the unit must be
// all that follows. "10s" gives 10s, while "1.5s", "5" and "" give nullopt. Zero passes here, and
// callers check ranges.
std::optional<std::chrono::milliseconds> parseDuration(std::string_view text) {
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    ++digits;
  }
  if (digits == 0 || digits > 6) {
    return std::nullopt;
  }
  const int64_t n = std::stoll(std::string(text.substr(0, digits)));
  const std::string_view unit = text.substr(digits);
  if (unit == "ms") {
    return milliseconds(n);
  }
  if (unit == "s") {
    return std::chrono::seconds(n);
  }
  if (unit == "m") {
    return std::chrono::minutes(n);
  }
  if (unit == "h") {
    return std::chrono::hours(n);
  }
  return std::nullopt;
}

// Splits host:port; a bracketed IPv6 host keeps its brackets, so "[::1]:9000" gives host "[::1]"
// and port 9000. The host is not lowercased here.
std::optional<HostPort> parseAddress(std::string_view address) {
  HostPort out;
  std::string_view portText;
  if (address.starts_with('[')) {
    const size_t close = address.find(']');
    // Refuses "[::1]" without a port and "[::1]9000" without the colon.
    if (close == std::string_view::npos || address.substr(close + 1, 1) != ":") {
      return std::nullopt;
    }
    const std::string inner(address.substr(1, close - 1));
    unsigned char buf[16];
    if (::inet_pton(AF_INET6, inner.c_str(), buf) != 1) {
      return std::nullopt;
    }
    out.host = std::string(address.substr(0, close + 1));
    portText = address.substr(close + 2);
  } else {
    const size_t colon = address.find(':');
    // Exactly one colon is allowed, so an IPv6 address without brackets is refused.
    if (colon == std::string_view::npos || address.find(':', colon + 1) != std::string_view::npos) {
      return std::nullopt;
    }
    out.host = std::string(address.substr(0, colon));
    portText = address.substr(colon + 1);
    unsigned char buf[4];
    if (::inet_pton(AF_INET, out.host.c_str(), buf) != 1 && !validHostName(out.host)) {
      return std::nullopt;
    }
  }
  auto port = parsePort(portText);
  if (!port) {
    return std::nullopt;
  }
  out.port = *port;
  return out;
}

// Does not validate: an item whose bounds fail parseInt64 matches nothing. For "200,300-399" and
// 304, the second item gives 300 to 399 and returns true.
bool statusExpected(std::string_view expect, int status) {
  for (std::string_view item : base::split(expect, ',')) {
    const size_t dash = item.find('-');
    std::string_view lo = item.substr(0, dash);
    std::string_view hi = dash == std::string_view::npos ? lo : item.substr(dash + 1);
    long long a = 0;
    long long b = 0;
    if (base::parseInt64(lo, &a) && base::parseInt64(hi, &b) && status >= a && status <= b) {
      return true;
    }
  }
  return false;
}

// A value that is not an object leaves all four members null.
RawPools rawPoolsOf(const base::Json& object) {
  RawPools raw;
  if (object.is_object()) {
    raw.upstreams = member(object, "upstreams");
    raw.lb = member(object, "lb");
    raw.health = member(object, "health");
    raw.locations = member(object, "locations");
  }
  return raw;
}

// Any decoding failure, in the route's pool or a location's, gives the same "invalid JSON"; values
// are checked later by validatePools.
base::Result<DecodedPools> decodePools(const RawPools& raw) {
  DecodedPools out;
  auto servers = decodeServers(raw.upstreams);
  auto lb = decodeLb(raw.lb);
  auto health = decodeHealth(raw.health);
  if (!servers || !lb || !health) {
    return base::fail(invalidJSON());
  }
  out.upstreams = std::move(*servers);
  out.lb = std::move(*lb);
  out.health = std::move(*health);
  if (raw.locations.is_null()) {
    return out;
  }
  if (!raw.locations.is_array()) {
    return base::fail(invalidJSON());
  }
  for (const base::Json& e : raw.locations) {
    if (!e.is_object()) {
      return base::fail(invalidJSON());
    }
    Location loc;
    // The location's own upstreams, lb and health are taken from the same object by case-blind
    // lookup, beside the fields that decodeFields reads.
    const RawPools inner = rawPoolsOf(e);
    if (!decodeFields(e, {{"path", &loc.path},
                          {"strip_prefix", &loc.stripPrefix},
                          {"websocket", &loc.websocket}})) {
      return base::fail(invalidJSON());
    }
    auto s = decodeServers(inner.upstreams);
    auto l = decodeLb(inner.lb);
    auto h = decodeHealth(inner.health);
    if (!s || !l || !h) {
      return base::fail(invalidJSON());
    }
    loc.pool.servers = std::move(*s);
    loc.pool.lb = std::move(*l);
    loc.pool.health = std::move(*h);
    out.locations.push_back(std::move(loc));
  }
  return out;
}

// hasUpstream says whether the route also names a single upstream; the two are exclusive, and lb
// and health need upstreams.
base::Result<void> validatePools(const DecodedPools& pools, bool hasUpstream) {
  if (!pools.upstreams.empty() && hasUpstream) {
    return base::fail(base::Error::invalid("invalid upstream: give either upstream or upstreams"));
  }
  if (pools.upstreams.empty() && !pools.lb.empty()) {
    return base::fail(base::Error::invalid("invalid lb: only with upstreams"));
  }
  if (pools.upstreams.empty() && pools.health) {
    return base::fail(base::Error::invalid("invalid health: only with upstreams"));
  }
  // Runs on an empty server list too, which passes once the checks above have ruled out lb and
  // health.
  if (auto r = validatePool(pools.upstreams, pools.lb, pools.health, ""); !r) {
    return r;
  }
  if (pools.locations.size() > kMaxLocations) {
    return base::fail(base::Error::invalid("invalid locations: at most 64"));
  }
  // Paths are compared exactly: "/api" and "/api/" are different locations.
  std::set<std::string, std::less<>> paths;
  for (size_t i = 0; i < pools.locations.size(); ++i) {
    const Location& loc = pools.locations[i];
    const std::string at = "locations[" + std::to_string(i) + "]";
    if (std::string fault = locationPathFault(loc.path); !fault.empty()) {
      return base::fail(invalid(at + ".path", fault));
    }
    // Prefix locations never shadow each other but for the same path twice,
    // which nginx refuses ("duplicate location").
    if (!paths.insert(loc.path).second) {
      return base::fail(invalid(at + ".path", loc.path + " is given twice"));
    }
    // Unlike the route's own pool, where no servers means no pool, a location must have servers.
    if (loc.pool.servers.empty()) {
      return base::fail(invalid(at + ".upstreams", "a location needs at least one server"));
    }
    if (auto r = validatePool(loc.pool.servers, loc.pool.lb, loc.pool.health, at); !r) {
      return r;
    }
  }
  return {};
}

// Call only after validatePools; the main pool exists only when upstreams is non-empty.
RoutePools routePools(const DecodedPools& pools) {
  RoutePools out;
  if (!pools.upstreams.empty()) {
    out.main = makePool(pools.upstreams, pools.lb, pools.health);
  }
  for (const Location& loc : pools.locations) {
    Location l = loc;
    l.pool = makePool(loc.pool.servers, loc.pool.lb, loc.pool.health);
    out.locations.push_back(std::move(l));
  }
  return out;
}

std::string poolsLine(const RoutePools& pools) {
  // No pools gives no line, and poolsOfRouteText then reads empty pools back.
  if (pools.empty()) {
    return "";
  }
  base::Json j = base::Json::object();
  if (pools.main) {
    putPool(j, *pools.main);
  }
  if (!pools.locations.empty()) {
    base::Json locs = base::Json::array();
    for (const Location& loc : pools.locations) {
      base::Json l = base::Json::object();
      l["path"] = loc.path;
      l["strip_prefix"] = loc.stripPrefix;
      l["websocket"] = loc.websocket;
      putPool(l, loc.pool);
      locs.push_back(std::move(l));
    }
    j["locations"] = std::move(locs);
  }
  // poolsOfRouteText reads only up to the next newline, so the JSON must stay on one line.
  return std::string(kPoolsLinePrefix) + base::encodeJSON(j) + "\n";
}

// Text without a second line, or whose second line lacks the prefix, gives empty pools rather than
// an error; a line that does carry the prefix must decode and validate.
base::Result<RoutePools> poolsOfRouteText(std::string_view routeText) {
  // The line follows the managed marker.
  const size_t first = routeText.find('\n');
  if (first == std::string_view::npos) {
    return RoutePools{};
  }
  std::string_view rest = routeText.substr(first + 1);
  if (!rest.starts_with(kPoolsLinePrefix)) {
    return RoutePools{};
  }
  // If no newline follows, find gives npos and the line runs to the end of the text.
  const std::string_view line = rest.substr(0, rest.find('\n')).substr(kPoolsLinePrefix.size());
  auto parsed = base::parseFirstValue(line);
  if (!parsed || !parsed->is_object()) {
    return base::fail(base::Error::invalid("the route file's pools line is damaged"));
  }
  const RawPools raw = rawPoolsOf(*parsed);
  auto decoded = decodePools(raw);
  if (!decoded) {
    return base::fail(decoded.error().wrap("the route file's pools line"));
  }
  // Passes false because the line alone cannot tell whether the route also has a single upstream,
  // so that exclusivity is not checked here.
  if (auto r = validatePools(*decoded, false); !r) {
    return base::fail(r.error().wrap("the route file's pools line"));
  }
  return routePools(*decoded);
}

}  // namespace agent::pools
