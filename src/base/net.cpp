/*
 * Address parsing and socket waiting built on poll(2) and non-blocking sockets. splitHostPort is
 * pure string work. connectLoopback starts a non-blocking connect; when that is pending, it calls
 * waitFd to wait for writability and then reads the outcome from SO_ERROR.
 */
#include "base/net.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace base {

Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hp) {
  auto addrErr = [&](std::string_view why) {
    return fail(Error::invalid("address " + std::string(hp) + ": " + std::string(why)));
  };
  // The last colon separates the port, so IPv6 hosts need brackets. The port is not checked and
  // may be empty, as in "host:".
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) {
    return addrErr("missing port in address");
  }
  std::string_view host;
  size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) {
      return addrErr("missing ']' in address");
    }
    if (end + 1 == hp.size()) {
      return addrErr("missing port in address");
    }
    // The ']' must sit right before that colon. For "[::1]::1", end is 4 and i is 6; the ':' at
    // index 5 reports too many colons.
    if (end + 1 != i) {
      if (hp[end + 1] == ':') {
        return addrErr("too many colons in address");
      }
      return addrErr("missing port in address");
    }
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) {
      return addrErr("too many colons in address");
    }
  }
  // j and k skip the one allowed '[' at index 0 and everything up to the allowed ']'. Hosts
  // without brackets are searched whole.
  if (hp.substr(j).find('[') != std::string_view::npos) {
    return addrErr("unexpected '[' in address");
  }
  if (hp.substr(k).find(']') != std::string_view::npos) {
    return addrErr("unexpected ']' in address");
  }
  return std::pair{std::string(host), std::string(hp.substr(i + 1))};
}

Result<void> waitFd(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return fail(Error::external("i/o timeout"));
    }
    struct pollfd p = {fd, events, 0};
    // duration_cast truncates, so one extra millisecond keeps poll from waking just before the
    // deadline. Less than 1 ms left already counts as a timeout above.
    int n = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    // Any reported event ends the wait, errors and hangups included, and the caller checks the
    // socket. A poll timeout or EINTR loops back to recheck the deadline.
    if (n > 0) {
      return {};
    }
    if (n < 0 && errno != EINTR) {
      return fail(errnoError("poll", errno));
    }
  }
}

Result<UniqueFd> connectLoopback(int port, std::chrono::steady_clock::time_point deadline) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) {
    return fail(errnoError("socket", errno));
  }
  struct sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A loopback connect can complete at once; otherwise EINPROGRESS means it is still pending.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) {
    return fd;
  }
  if (errno != EINPROGRESS) {
    return fail(errnoError("connect", errno));
  }
  if (auto w = waitFd(fd.get(), POLLOUT, deadline); !w) {
    return fail(w.error());
  }
  // Once the socket is writable, SO_ERROR holds the connect's outcome, for example ECONNREFUSED
  // when nothing listens on the port.
  int soErr = 0;
  socklen_t len = sizeof soErr;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) {
    soErr = errno;
  }
  if (soErr != 0) {
    return fail(errnoError("connect", soErr));
  }
  return fd;
}

}  // namespace base
