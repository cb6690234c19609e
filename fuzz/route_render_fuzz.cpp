// A route request body through decoding, validation and rendering of the
// nginx server file.
#include <stdlib.h>

#include <cstdint>
#include <string>

#include "agent/api/message.h"
#include "agent/routes/route_render.h"
#include "base/domain.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string stateDir = [] {
    char dir[] = "/tmp/route-render-fuzz-XXXXXX";
    return std::string(mkdtemp(dir) ? dir : "/tmp");
  }();
  agent::api::Request req;
  req.body.assign(reinterpret_cast<const char*>(data), size);
  auto decoded = agent::decodeRouteRequest(req);
  if (!decoded) {
    return 0;
  }
  agent::RouteRequest& route = *decoded;
  (void)base::normalizeDomain(route.Domain);
  if (!agent::validateRoute(route)) {
    return 0;
  }
  // A basic-auth user writes a password file (hashing and fsync): only
  // now and then.
  if (size % 16 != 0) {
    route.BasicAuthUser.clear();
  }
  agent::BasicAuthStore store{stateDir, ""};
  (void)agent::nginxRoute(route, agent::routeCertDir(route, "/var/lib/zentrop-agent/certs"), store);
  return 0;
}
