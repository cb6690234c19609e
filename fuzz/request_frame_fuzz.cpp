// Raw bytes as one client connection to a listener running in this process
// with stand-in handlers, through a socket pair: whatever arrives, the agent
// answers with HTTP replies and closes once the client has nothing more to
// say, and never crashes.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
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

agent::api::Listener* startListener() {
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
  // Never destroyed: its thread serves until the process exits.
  auto* listener = new agent::api::Listener(std::move(routes), "t", limits);
  std::thread([listener] { listener->serve(); }).detach();
  return listener;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static agent::api::Listener* const listener = startListener();
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    std::abort();
  }
  int fd = pair[0];
  listener->adopt(pair[1]);
  // Write and read together: the agent may answer before it has read all.
  std::string got;
  size_t off = 0;
  bool writing = true;
  // libFuzzer's own timer (-timeout) interrupts poll now and then: that is no
  // wedge, so the wait goes on towards the same deadline.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0) {
      std::fputs("request_frame_fuzz: no reply and no close within 5 s\n", stderr);
      std::abort();
    }
    // Progress moves the deadline: only a connection that stays silent is
    // wedged.
    deadline = std::chrono::steady_clock::now() + 5s;
    if (writing && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = off < size ? ::send(fd, data + off, size - off, MSG_NOSIGNAL | MSG_DONTWAIT) : 0;
      if (n > 0) {
        off += static_cast<size_t>(n);
      }
      if (off == size || n < 0) {
        ::shutdown(fd, SHUT_WR);  // the client has nothing more to say
        writing = false;
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN)) {
        break;
      }
      if (n > 0) {
        got.append(buf, static_cast<size_t>(n));
      }
    }
  }
  ::close(fd);
  // Whatever came back is a sequence of replies.
  if (!got.empty() && got.rfind("HTTP/1.", 0) != 0) {
    std::abort();
  }
  return 0;
}
