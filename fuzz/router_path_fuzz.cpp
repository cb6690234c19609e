// Request targets against the API's route patterns: path cleaning, matching
// and the wildcard and query decoding. "METHOD\ntarget" per input.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "agent/api/message.h"
#include "agent/api/router.h"

namespace {

agent::api::Router apiRouter() {
  return agent::api::Router({
      {"GET", "/api/v1/ping"},
      {"GET", "/api/v1/routes"},
      {"PUT", "/api/v1/routes"},
      {"GET", "/api/v1/routes/{domain}/conf"},
      {"GET", "/api/v1/routes/{domain}/versions"},
      {"GET", "/api/v1/routes/{domain}/versions/{name}"},
      {"POST", "/api/v1/routes/{domain}/versions/{name}/rollback"},
      {"DELETE", "/api/v1/routes/{domain}"},
      {"PUT", "/api/v1/china-cidr"},
      {"POST", "/api/v1/certs"},
      {"GET", "/api/v1/certs"},
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const agent::api::Router router = apiRouter();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string_view method = nl == std::string_view::npos ? "GET" : in.substr(0, nl);
  std::string_view target = nl == std::string_view::npos ? in : in.substr(nl + 1);

  std::string path(target.substr(0, target.find('?')));
  std::string clean = agent::api::cleanPath(path);
  if (clean.empty() || clean[0] != '/' || agent::api::cleanPath(clean) != clean) {
    std::abort();  // the clean form is rooted and clean
  }
  auto m = router.match(method, target);
  if (m.kind == agent::api::RouteMatch::kRedirect &&
      router.match(method, m.location).kind == agent::api::RouteMatch::kRedirect) {
    std::abort();  // a redirect leads to a clean path
  }
  agent::api::Request req;
  if (size_t q = target.find('?'); q != std::string_view::npos) {
    req.query = std::string(target.substr(q + 1));
  }
  (void)req.queryValue("lines");
  return 0;
}
