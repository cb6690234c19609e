#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "agent/api/message.h"

namespace agent::api {

using Handler = std::function<Reply(const Request&)>;

// One row of the route table the listener serves: method, pattern ("{name}"
// stands for one path segment), the largest body the handler reads (0: it
// reads none) and the handler.
struct Route {
  std::string method;
  std::string pattern;
  size_t bodyLimit = 0;
  Handler handler;
  // The handler never blocks (no child process, network or lock held by
  // anything slow), so it answers on the I/O thread without a hand-off to a
  // worker.
  bool nonBlocking = false;
};

using RouteTable = std::vector<Route>;

}  // namespace agent::api
