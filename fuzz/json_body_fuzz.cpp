// Request bodies through the agent's one JSON reader, with the field set of
// each route that takes a body (the first byte picks the route), and through
// the JSON writer: what the writer produces reads back as the same value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/api/message.h"
#include "agent/routes/route_render.h"
#include "base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string a, b, c;
  int64_t n = 0;
  switch (data[0] % 8) {
    case 0: {  // PUT /api/v1/routes
      agent::api::Request req;
      req.body = std::string(body);
      (void)agent::decodeRouteRequest(req);
      break;
    }
    case 1:  // POST /api/v1/certs
      (void)base::decodeObject(body, {{"domain", &a}, {"fullchain_pem", &b}, {"key_pem", &c}});
      break;
    case 2:  // PUT /api/v1/transport/https
      (void)base::decodeObject(body, {{"cert_pem", &a}, {"key_pem", &b}, {"port", &n}});
      break;
    case 3:  // PUT /api/v1/china-cidr, PUT /api/v1/frps/config
      (void)base::decodeObject(body, {{"content", &a}});
      break;
    case 4:  // POST /api/v1/frps/action
      (void)base::decodeObject(body, {{"action", &a}});
      break;
    case 5:  // POST /api/v1/frps/install
      (void)base::decodeObject(body, {{"version", &a}, {"proxy", &b}, {"sha256", &c}});
      break;
    case 6:  // POST /api/v1/firewall/allow
      (void)base::decodeObject(body, {{"port", &n}});
      break;
    case 7: {
      auto v = base::parseFirstValue(body);
      if (v) {
        std::string text = base::encodeJSON(*v);
        auto again = base::parseFirstValue(text);
        if (!again || *again != *v) {
          std::abort();
        }
      }
      break;
    }
  }
  return 0;
}
