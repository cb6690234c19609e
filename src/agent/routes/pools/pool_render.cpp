/*
 * Renders the nginx text for a route's pools: the upstream blocks of its pool file and the
 * location blocks that proxy to them. renderPoolFile writes the route's own pool first, then each
 * location's in order. It names each pool with mainPoolName or locationPoolName and looks up that
 * pool's marks by location path. appendPool asks serversOut which servers get "down", and
 * serversOut consults allDown so that health verdicts are ignored when they would leave no server.
 * The caller must hand renderPoolLocation the same name that renderPoolFile gave the pool, or
 * proxy_pass names no upstream.
 */
#include "agent/routes/pools/pool_render.h"

#include <algorithm>

#include "agent/config.h"
#include "nginxtmpl/fragments.h"

namespace agent::pools {

namespace {

// Passed to DomainZoneName for every pool name, so "shop.example" gives
// "zentrop_shop_example_pool" and "zentrop_shop_example_loc1".
constexpr std::string_view kZonePrefix = "zentrop";
// Room in each pool's shared memory for its servers' state; nginx wants
// at least eight pages, and 64 servers with their names fit well inside.
constexpr std::string_view kZoneSize = "64k";
// Idle connections to the servers each worker keeps open.
constexpr int kKeepalive = 16;
// The depth of directives inside a location block, matching the literal indentation of the header
// lines in renderPoolLocation.
constexpr std::string_view kLocationIndent = "        ";

// Writes one upstream block; the zone shares the group's state among nginx workers, and keepalive
// comes last, after the balancing method it wraps.
void appendPool(std::string& out, const std::string& name, const Pool& pool,
                const PoolMarks& marks) {
  const std::set<std::string> left = serversOut(pool, marks);
  out.append("upstream ").append(name).append(" {\n");
  out.append("    zone ").append(name).append(" ").append(kZoneSize).append(";\n");
  // A balancing method goes before keepalive, which wraps it.
  if (pool.lb != kRoundRobin) {
    // Round robin is nginx's default and has no directive; any other lb value is written as the
    // directive itself, such as "least_conn".
    out.append("    ").append(pool.lb).append(";\n");
  }
  for (const UpstreamServer& s : pool.servers) {
    out.append("    server ").append(s.address);
    out.append(" weight=").append(std::to_string(s.weight));
    out.append(" max_fails=").append(std::to_string(s.maxFails));
    out.append(" fail_timeout=").append(s.failTimeout);
    if (s.backup) {
      out.append(" backup");
    }
    // A marked server stays in the block with "down", so nginx keeps it in the group but sends it
    // no requests.
    if (left.contains(s.address)) {
      out.append(" down");
    }
    out.append(";\n");
  }
  out.append("    keepalive ").append(std::to_string(kKeepalive)).append(";\n}\n");
}

// Returns a static empty map when the location has no marks, so every server stays in; being
// static, the reference outlives the call.
const PoolMarks& marksOf(const RouteMarks& marks, const std::string& location) {
  static const PoolMarks kNone;
  auto it = marks.find(location);
  return it == marks.end() ? kNone : it->second;
}

}  // namespace

std::string poolFileName(std::string_view domain) {
  std::string name("zentropagent-pool-");
  name.append(domain).append(".conf");
  return name;
}

std::string mainPoolName(std::string_view domain) {
  return nginxtmpl::DomainZoneName(kZonePrefix, domain) + "_pool";
}

std::string locationPoolName(std::string_view domain, size_t index) {
  // Counted from 1 in the name, so index 0 gives "_loc1".
  return nginxtmpl::DomainZoneName(kZonePrefix, domain) + "_loc" + std::to_string(index + 1);
}

std::set<std::string> serversOut(const Pool& pool, const PoolMarks& marks) {
  std::set<std::string> out;
  // Verdicts count only in a checked pool, and only while some undrained server is up; drains
  // always count.
  const bool verdicts = pool.health && !allDown(pool, marks);
  for (const UpstreamServer& s : pool.servers) {
    auto m = marks.find(s.address);
    if (m != marks.end() && (m->second.drained || (verdicts && m->second.down))) {
      out.insert(s.address);
    }
  }
  // Catches every server being drained, or out by mixed causes: with a drained, b and c down and
  // no check, out is {a}; with all three drained, out would equal the pool, so none is left out.
  if (out.size() == pool.servers.size()) {
    return {};
  }
  return out;
}

// Skips drained servers and returns false at the first undrained one that is not down; true needs
// at least one undrained server, all of them down.
bool allDown(const Pool& pool, const PoolMarks& marks) {
  if (!pool.health) {
    return false;
  }
  bool any = false;
  for (const UpstreamServer& s : pool.servers) {
    auto m = marks.find(s.address);
    const bool drained = m != marks.end() && m->second.drained;
    const bool down = m != marks.end() && m->second.down;
    if (drained) {
      continue;
    }
    if (!down) {
      return false;
    }
    any = true;
  }
  // Stays false for an empty pool or one whose servers are all drained, so those cases never
  // suppress verdicts.
  return any;
}

std::string renderPoolFile(std::string_view domain, const RoutePools& pools,
                           const RouteMarks& marks) {
  if (pools.empty()) {
    return "";
  }
  std::string out(kManagedMarker);
  bool first = true;
  if (pools.main) {
    appendPool(out, mainPoolName(domain), *pools.main, marksOf(marks, std::string(kMainLocation)));
    first = false;
  }
  for (size_t i = 0; i < pools.locations.size(); ++i) {
    // A blank line separates blocks; first is cleared after the main pool, so loc1 gets the
    // separator only when a main block precedes it.
    if (!first) {
      out.append("\n");
    }
    first = false;
    appendPool(out, locationPoolName(domain, i), pools.locations[i].pool,
               marksOf(marks, pools.locations[i].path));
  }
  return out;
}

std::string poolProxyTail(bool websocket, std::string_view indent) {
  std::string out;
  if (websocket) {
    out += nginxtmpl::UpgradeHeaders(indent, "\"upgrade\"");
  } else {
    out.append(indent).append("proxy_set_header Connection \"\";\n");
  }
  out.append(indent).append("proxy_next_upstream error timeout;\n");
  out.append(indent).append("proxy_connect_timeout 1s;\n");
  return out;
}

std::string renderPoolLocation(const Location& loc, std::string_view poolName,
                               std::string_view guards) {
  std::string out("    location ");
  out.append(loc.path).append(" {\n").append(guards);
  out.append(kLocationIndent).append("proxy_pass http://").append(poolName);
  // With the trailing "/", nginx replaces the matched location prefix, so /api/users reaches the
  // pool as /users; without it the URI passes unchanged.
  out.append(loc.stripPrefix ? "/;\n" : ";\n");
  out.append(
      "        proxy_set_header Host $host;\n"
      "        proxy_set_header X-Real-IP $remote_addr;\n"
      "        proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
      "        proxy_http_version 1.1;\n");
  out += poolProxyTail(loc.websocket, kLocationIndent);
  out.append("    }\n");
  return out;
}

}  // namespace agent::pools
