/*
 * Converts per-route server marks to and from the JSON of the state file. Only servers with a mark
 * set are kept, and pools and routes left empty are dropped.
 */
#include "agent/routes/pools/health_state.h"

#include "base/json.h"
#include "base/text.h"

namespace agent::pools {

std::string healthStatePath(std::string_view stateDir) {
  return base::pathJoin(stateDir, kHealthStateName);
}

std::string encodeHealthState(const std::map<std::string, RouteMarks>& marks) {
  // SortedJson writes keys in ascending order, so equal marks always give byte-identical text.
  base::SortedJson routes = base::SortedJson::object();
  for (const auto& [domain, route] : marks) {
    base::SortedJson pools = base::SortedJson::object();
    for (const auto& [location, pool] : route) {
      base::SortedJson servers = base::SortedJson::object();
      for (const auto& [address, m] : pool) {
        // An unmarked server is left out, so a pool or route holding only unmarked servers
        // disappears and decoding never returns it.
        if (m.down || m.drained) {
          servers[address] = {{"down", m.down}, {"drained", m.drained}};
        }
      }
      if (!servers.empty()) {
        pools[location] = std::move(servers);
      }
    }
    if (!pools.empty()) {
      routes[domain] = std::move(pools);
    }
  }
  base::SortedJson out = base::SortedJson::object();
  out["routes"] = std::move(routes);
  return base::encodeJSON(out) + "\n";
}

base::Result<std::map<std::string, RouteMarks>> decodeHealthState(std::string_view text) {
  try {
    // Any failure (bad syntax, no "routes" key, or a flag that is not a boolean) surfaces as an
    // exception and becomes an invalid error. Flags that are absent read as false.
    const base::SortedJson j = base::SortedJson::parse(text);
    std::map<std::string, RouteMarks> out;
    for (const auto& [domain, pools] : j.at("routes").items()) {
      for (const auto& [location, servers] : pools.items()) {
        for (const auto& [address, m] : servers.items()) {
          ServerMark mark{.down = m.value("down", false), .drained = m.value("drained", false)};
          if (mark.down || mark.drained) {
            out[domain][location][address] = mark;
          }
        }
      }
    }
    return out;
  } catch (const std::exception& e) {
    return base::fail(base::Error::invalid(std::string("upstream health state: ") + e.what()));
  }
}

}  // namespace agent::pools
