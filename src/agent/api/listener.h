#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "agent/api/request_observer.h"
#include "agent/api/route.h"
#include "base/error.h"

namespace agent::api {

struct ServeLimits {
  std::chrono::milliseconds header{10000};   // read the request headers
  std::chrono::milliseconds request{60000};  // read the whole request, body included
  std::chrono::milliseconds idle{120000};    // keep-alive wait for the next request
  // Writing a reply may stall this long between two steps of progress; a
  // client that stops reading (or pipelines requests and never reads) is
  // dropped instead of holding its connection for ever.
  std::chrono::milliseconds write{60000};
  std::chrono::milliseconds shutdown{5000};  // graceful stop
  // Lingering close: after a reply that ends the connection, what the client
  // still sends is read and discarded for at most this long and this many
  // bytes, so that it reads its reply instead of a reset.
  std::chrono::milliseconds linger{5000};
  size_t lingerBytes = 64 << 20;
  // The request line and header fields together; a larger header is answered
  // 431, as is any single field of 64 KiB or more.
  size_t headerBytes = 1 << 20;
  // After accept fails (no descriptors left), the wait before the next try
  // starts at 5 ms and doubles up to this.
  std::chrono::milliseconds acceptBackoffMax{1000};
  // Connections whose token is not checked yet, at most: one over it is
  // closed as soon as it is accepted. A connection leaves the count once a
  // request on it presents the right token, so a flood of idle or
  // unauthenticated connections cannot starve authenticated work.
  size_t unauthenticated = 256;
};

// The HTTP/1.1 front door: one I/O thread reads and writes, handlers run on a
// growing worker pool. Every request is routed through the route table and the
// bearer-token check before its handler sees it; the body is read only for an
// authenticated request of a route that takes one. No request, however
// malformed, and no handler that throws ends the process or another
// connection. Every reply, the frame's own refusals included, carries
// "Server: zentrop-agent/<version>" and the request's X-Request-Id
// (request_id.h), and the lines a handler logs carry the same id.
class Listener {
 public:
  // token: the bearer token every request must present.
  Listener(RouteTable routes, std::string token, ServeLimits limits = {});
  ~Listener();

  // Binds addr (host:port, [host]:port for an IPv6 host, by the rules of
  // base::splitHostPort; an empty host means every address; port 0 picks a
  // free port). The error text is the fatal message, e.g. "listen tcp
  // 127.0.0.1:7700: bind: address already in use".
  base::Result<void> bind(const std::string& addr);
  // The bound port (after bind).
  uint16_t port() const;

  // Serves on the calling thread until stop(), then stops accepting, closes
  // idle connections and lets active requests finish for at most the
  // shutdown limit. Returns true when every request finished in time.
  bool serve();
  // Asks serve() to stop as above; callable from any thread, once serving or
  // before.
  void stop();
  // serve() until SIGINT or SIGTERM.
  bool serveUntilSignal();

  // Serves fd, an already connected stream socket (a socket pair's end, or a
  // socket handed over by a supervisor), as if it had been accepted; the
  // listener owns it from now on. Callable from any thread; closed at once
  // when the listener is stopping.
  void adopt(int fd);

  // Every reply from now on is reported to observer (which must outlive the
  // listener); call before serve().
  void setObserver(RequestObserver* observer);

  struct Impl;  // the I/O context, acceptor, sessions and worker pool

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace agent::api
