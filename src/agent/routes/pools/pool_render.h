#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "agent/routes/pools/pool_spec.h"

// The nginx text of pools: the upstream blocks of a route's pool file, and
// the proxy lines of the locations in its route file that use them. Pure.
namespace agent::pools {

// What keeps one server out of rotation: the health checker's verdict
// (down) and a drain by the controller.
struct ServerMark {
  bool down = false;
  bool drained = false;

  bool operator==(const ServerMark&) const = default;
};
// Address -> mark, for one pool; addresses without a mark are in.
using PoolMarks = std::map<std::string, ServerMark>;
// Location ("/" for the route's own pool) -> its pool's marks.
using RouteMarks = std::map<std::string, PoolMarks>;

// "zentropagent-pool-" + domain + ".conf": a shared file name, never taken
// for a route.
std::string poolFileName(std::string_view domain);

// The upstream name of a route's own pool, "zentrop_a_example_pool", and of
// its index-th location (from 0), "zentrop_a_example_loc1". Distinct for
// every valid domain and index, and distinct from the limit zones' names.
std::string mainPoolName(std::string_view domain);
std::string locationPoolName(std::string_view domain, size_t index);

// The servers of pool that nginx is told to leave out: the drained ones and,
// when the pool has a health check, those the checker found down. A pool is
// never left without a server: when every server would be out, none is
// (see allDown).
std::set<std::string> serversOut(const Pool& pool, const PoolMarks& marks);
// Every server the drains leave in is down by the checker's verdict: all
// stay in rotation, and nginx's own passive checks choose among them.
bool allDown(const Pool& pool, const PoolMarks& marks);

// The pool file of a route: the managed marker, then one upstream block per
// pool (the route's own first, then the locations' in order), each with a
// shared-memory zone, its balancing method, its servers (weight, max_fails,
// fail_timeout, backup, and down for serversOut) and keepalive
// connections. "" when the route has no pools.
std::string renderPoolFile(std::string_view domain, const RoutePools& pools,
                           const RouteMarks& marks);

// The lines that follow proxy_http_version in a location served by a pool:
// the upgrade headers for websocket, else an empty Connection header (so
// that nginx keeps its connections to the servers open), then the retry of
// the next server on a refused or timed-out connection and a short connect
// time-out. indent: the location's.
std::string poolProxyTail(bool websocket, std::string_view indent);

// A whole location block of a route file for a location with its own pool:
// the route's guards (access, login and limit lines, already indented),
// proxy_pass to the pool (with the URI "/" when the prefix is stripped), the
// route's proxy headers and poolProxyTail.
std::string renderPoolLocation(const Location& loc, std::string_view poolName,
                               std::string_view guards);

}  // namespace agent::pools
