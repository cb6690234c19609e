// Raw bytes as one client connection to a listener running in this process
// with stand-in handlers: whatever arrives, the agent answers with HTTP
// replies or closes, and never crashes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "agent/api/listener.h"

namespace {

using agent::api::Reply;
using agent::api::Request;
using namespace std::chrono_literals;

Reply sized(const Request& r) {
  if (r.bodyFailed) {
    return agent::api::errorReply(400, "invalid JSON");
  }
  Reply out;
  out.body = std::to_string(r.body.size()) + " " + std::string(r.param("domain")) + " " +
             r.queryValue("x");
  return out;
}

uint16_t startListener() {
  agent::api::ServeLimits limits;
  limits.header = 200ms;
  limits.request = 400ms;
  limits.idle = 200ms;
  limits.linger = 200ms;
  limits.lingerBytes = 1 << 20;
  agent::api::RouteTable routes = {
      {"GET", "/api/v1/ping", 0, sized, true},
      {"PUT", "/api/v1/routes", 32768, sized},
      {"GET", "/api/v1/routes/{domain}/versions/{name}", 0, sized, true},
      {"POST", "/api/v1/frps/action", 1024, sized, true},
      {"GET", "/api/v1/throw", 0, [](const Request&) -> Reply { throw std::runtime_error("x"); }},
  };
  static agent::api::Listener listener(std::move(routes), "t", limits);
  if (!listener.bind("127.0.0.1:0")) {
    std::abort();
  }
  std::thread([] { listener.serve(); }).detach();
  return listener.port();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint16_t port = startListener();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::abort();
  }
  size_t off = 0;
  while (off < size) {
    ssize_t n = ::send(fd, data + off, size - off, MSG_NOSIGNAL);
    if (n <= 0) {
      break;  // the agent closed early (a refused request): allowed
    }
    off += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  // Whatever comes back must be HTTP replies, and the agent must close the
  // connection once the client has nothing more to say.
  std::string got;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) {
      std::abort();  // wedged: no close within 5 s of the client's FIN
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      break;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  if (!got.empty() && got.rfind("HTTP/1.", 0) != 0) {
    std::abort();
  }
  // A reset instead of TIME_WAIT, so millions of runs do not use up ports.
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
  return 0;
}
