#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

// Upstream pools of a route: several servers behind one route or behind one
// of its paths, with a balancing method and an optional health check that
// the agent runs. This file holds the records as a route request carries
// them, their decoding and checks, and the canonical text a route file keeps
// of them.
//
// Layout on disk (see also pool_render.h and health.h):
//   zentrop-DOMAIN.conf            the route file (versioned, drift-tracked):
//                                  a "# pools {...}" line with the pools as
//                                  the request described them, and
//                                  proxy_pass http://NAME for each pool
//   zentropagent-pool-DOMAIN.conf  the pools' upstream blocks, with the
//                                  servers that the health checker or a drain
//                                  keeps out marked down; re-rendered from the
//                                  route file's pools line and the current
//                                  marks by every change of the route and by
//                                  every health transition; not versioned,
//                                  not drift
//   STATE/upstream-health.json     the marks (health verdicts and drains)
// So a version or a rollback of a route brings back its pools, while the
// health state, which is no user change, stays as it is.
namespace agent::pools {

// One server of a pool: "upstreams": [{...}].
struct UpstreamServer {
  std::string address;              // "address": host:port, IPv4, [IPv6] or a host name
  int64_t weight = 1;               // "weight": 1..1000
  bool backup = false;              // "backup"
  int64_t maxFails = 1;             // "max_fails": 0..100
  std::string failTimeout = "10s";  // "fail_timeout": 1s..24h in s, m or h

  bool operator==(const UpstreamServer&) const = default;
};

// "health": the check the agent runs against every server of a pool.
struct HealthCheck {
  std::string type = "http";             // "type": http or tcp
  std::string path = "/";                // "path": what an HTTP check asks for
  std::string interval = "1s";           // "interval": 100ms..1h
  std::string timeout = "1s";            // "timeout": 100ms..60s
  int64_t rise = 2;                      // "rise": 1..100 passes in a row mark a server up
  int64_t fall = 2;                      // "fall": 1..100 failures in a row mark it down
  std::string expectStatus = "200-399";  // "expect_status": codes and ranges, comma-separated
  std::string expectBody;                // "expect_body": text the body must contain
  std::string host;                      // "host": Host header; empty: the route's domain

  bool operator==(const HealthCheck&) const = default;
};

inline constexpr std::string_view kRoundRobin = "round_robin";
inline constexpr std::string_view kLeastConn = "least_conn";
inline constexpr std::string_view kIpHash = "ip_hash";

// One pool: its servers, balancing method and health check.
struct Pool {
  std::vector<UpstreamServer> servers;
  std::string lb = std::string(kRoundRobin);
  std::optional<HealthCheck> health;

  bool operator==(const Pool&) const = default;
};

// "locations": [{...}]: a path of the route served by a pool of its own.
struct Location {
  std::string path;          // "path": a prefix location
  bool stripPrefix = false;  // "strip_prefix": proxy_pass with the URI "/"
  bool websocket = false;    // "websocket"
  Pool pool;                 // "upstreams", "lb", "health"

  bool operator==(const Location&) const = default;
};

// The pools of one route: the route's own ("upstreams" in place of
// "upstream") and those of its locations.
struct RoutePools {
  std::optional<Pool> main;
  std::vector<Location> locations;

  bool empty() const { return !main && locations.empty(); }
  bool operator==(const RoutePools&) const = default;
};

// Where a pool serves: "/" for the route's own pool, else the location's
// path. Names a pool in the health state, the API and the metrics.
inline constexpr std::string_view kMainLocation = "/";

// The most servers one pool and the most locations one route may have.
inline constexpr size_t kMaxServers = 64;
inline constexpr size_t kMaxLocations = 64;

// The raw values of a request's pool keys, as the body reader finds them
// (null where absent), and what decodePools makes of them.
struct RawPools {
  base::Json upstreams;
  base::Json lb;
  base::Json health;
  base::Json locations;
};
// "upstreams", "lb", "health" and "locations" of a JSON object, matched as
// the body reader matches keys (exactly or without regard to case; the last
// of several wins).
RawPools rawPoolsOf(const base::Json& object);

// The request's pool keys, decoded by the body rules (a key matches
// exactly, else without regard to case; unknown keys ignored; null leaves a
// value at its default) into records. An empty "upstreams" list counts as
// none. Errors (kInvalid): a value of the wrong type.
struct DecodedPools {
  std::vector<UpstreamServer> upstreams;
  std::string lb;  // "" when not given
  std::optional<HealthCheck> health;
  std::vector<Location> locations;
};
base::Result<DecodedPools> decodePools(const RawPools& raw);

// The checks of every value; the error message is the reply text (400):
// "invalid upstreams[1].weight: from 1 to 1000". hasUpstream: the request
// names a single "upstream" as well. Never a directive from outside input:
// every value that reaches nginx has one fixed form.
base::Result<void> validatePools(const DecodedPools& pools, bool hasUpstream);

// A duration of the checks' form: digits (at most six) and one unit of ms,
// s, m or h. nullopt for anything else.
std::optional<std::chrono::milliseconds> parseDuration(std::string_view text);

// A server address split into host (brackets kept for IPv6) and port;
// nullopt when it is none of the accepted forms.
struct HostPort {
  std::string host;
  uint16_t port = 0;
};
std::optional<HostPort> parseAddress(std::string_view address);

// Whether status is one of the codes that expect (a validated
// "expect_status") lists.
bool statusExpected(std::string_view expect, int status);

// The route's pools from a validated request's decoded keys: lb "" becomes
// round_robin, host names lower-case.
RoutePools routePools(const DecodedPools& pools);

// The line a route file keeps of its pools, "# pools " and canonical JSON
// (every value explicit, keys in a fixed order) with a line feed; "" for no
// pools. JSON text never holds a line feed, so the line stays one comment.
std::string poolsLine(const RoutePools& pools);
// The pools a route file's text describes (its "# pools" line, the second
// line after the managed marker), checked as a request is; an empty record
// when there is no such line. Errors: the line is damaged or fails the checks
// (a hand edit): it is not taken.
base::Result<RoutePools> poolsOfRouteText(std::string_view routeText);

}  // namespace agent::pools
