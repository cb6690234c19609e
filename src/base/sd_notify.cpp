/*
 * Sends one datagram to a unix socket named by a path or by an '@' abstract name;
 * notifyServiceManager takes that name from NOTIFY_SOCKET and does nothing when the variable is
 * unset or empty.
 */
#include "base/sd_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace base {

namespace {

// Closes the socket on every return path of notifySocket; a negative fd from a failed socket() is
// skipped.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
};

}  // namespace

Result<void> notifySocket(std::string_view socketName, std::string_view state) {
  std::string name(socketName);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An abstract name keeps its leading zero byte and has no terminator; a path
  // needs room for its terminator.
  bool abstract = !name.empty() && name.front() == '@';
  // Worked limit: sun_path holds 108 bytes on Linux, so a path may be 107 bytes plus its
  // terminator and an abstract name may be 108; a lone "@" fails the size test.
  if (name.size() < 2 || (!abstract && name.front() != '/') ||
      name.size() + (abstract ? 0 : 1) > sizeof(addr.sun_path)) {
    return fail(Error::invalid("notify socket " + name + ": not an absolute path or @name"));
  }
  std::memcpy(addr.sun_path, name.data(), name.size());
  if (abstract) {
    addr.sun_path[0] = '\0';
  }
  // The length covers only the used name bytes, so an abstract name is matched exactly, with no
  // trailing zero.
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());

  FdCloser sock{::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) {
    return fail(errnoError("socket", errno));
  }
  ssize_t n = ::sendto(sock.fd, state.data(), state.size(), MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&addr), len);
  if (n < 0) {
    return fail(errnoError("sendto", name, errno));
  }
  if (static_cast<size_t>(n) != state.size()) {
    return fail(Error::internal("sendto " + name + ": short datagram"));
  }
  return {};
}

Result<void> notifyServiceManager(std::string_view state) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || *name == '\0') {
    return {};
  }
  return notifySocket(name, state);
}

}  // namespace base
