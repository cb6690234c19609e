#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "agent/api/request_observer.h"
#include "agent/api/route.h"
#include "agent/observe/exposition.h"
#include "base/histogram.h"
#include "base/mutex.h"

namespace agent::observe {

// The agent's own HTTP traffic: requests by route pattern, method and
// status, and their durations by route pattern. Labels stay bounded: a
// request that matched no route counts under the route "other", a method
// HTTP does not define under "other".
class HttpStats : public api::RequestObserver {
 public:
  HttpStats();

  // Takes the route table the listener serves (its patterns, in order).
  void bindRoutes(const api::RouteTable& table) EXCLUDES(mu_);

  void requestDone(size_t route, std::string_view method, int status,
                   std::chrono::steady_clock::duration took) noexcept override EXCLUDES(mu_);

  // zentrop_agent_http_requests_total and
  // zentrop_agent_http_request_duration_seconds.
  void write(Exposition& out) const EXCLUDES(mu_);

 private:
  // Index into patterns_ of a route index; the last one is "other".
  size_t slot(size_t route) const REQUIRES(mu_);

  // A leaf lock held for a few increments; the I/O thread is its main user.
  mutable base::Mutex mu_;
  std::vector<std::string> patterns_ GUARDED_BY(mu_);  // the table's, then "other"
  std::vector<std::unique_ptr<base::Histogram>> durations_ GUARDED_BY(mu_);
  // (slot, method index, status) -> requests
  std::map<std::tuple<size_t, uint8_t, int>, uint64_t> counts_ GUARDED_BY(mu_);
};

// The method's index in the bounded set of method labels: GET, HEAD, POST,
// PUT, DELETE, PATCH, OPTIONS, then "other" for anything else.
uint8_t methodIndex(std::string_view method);
std::string_view methodLabel(uint8_t index);

}  // namespace agent::observe
