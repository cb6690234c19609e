#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "agent/api/route.h"
#include "base/error.h"

namespace agent::api {

struct ServeLimits {
  std::chrono::milliseconds header{10000};    // read the request headers
  std::chrono::milliseconds request{60000};   // read the whole request, body included
  std::chrono::milliseconds idle{120000};     // keep-alive wait for the next request
  std::chrono::milliseconds shutdown{5000};   // graceful stop
};

// The HTTP/1.1 front door: one I/O thread reads and writes, handlers run on a
// growing worker pool. Every request is routed through the server's route
// table and the bearer-token check before its handler sees it; the body is
// read only for an authenticated request of a route that takes one.
class Listener {
 public:
  // token: the bearer token every request must present.
  Listener(RouteTable routes, std::string token, ServeLimits limits = {});
  ~Listener();

  // Binds addr (host:port; an empty host means every address). The error text
  // is the fatal message, e.g. "listen tcp 127.0.0.1:7700: bind: address
  // already in use".
  base::Result<void> bind(const std::string& addr);

  // Serves until SIGINT or SIGTERM, then stops accepting, closes idle
  // connections and lets active requests finish for at most the shutdown
  // limit. Returns true when every request finished in time.
  bool serveUntilSignal();

  struct Impl;  // the I/O context, acceptor, sessions and worker pool

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace agent::api
