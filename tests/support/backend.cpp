/*
 * Runs a loopback HTTP server for tests. The constructor binds a listener and starts an acceptor
 * thread, which polls the listening socket and hands each accepted connection to a detached thread
 * running serve. That thread reads the request head, copies the answer settings under mu_, records
 * the request or counts a health probe, and then answers, delays or keeps reading without
 * answering. answer, hang, refuse and listenAgain change that shared state under mu_ at any time.
 * The destructor stops the acceptor and waits until every connection thread has counted itself out
 * before closing the sockets.
 */
#include "support/backend.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace support {

namespace {

// The value of header name in head (request line and headers), "" if none.
std::string header(const std::string& head, const char* name) {
  // Scans only lines after the first CRLF, so the request line never matches. The name matches
  // case-insensitively and only when a colon follows it directly, so "Host" does not match a
  // "Hostname:" line.
  const size_t len = std::strlen(name);
  for (size_t pos = head.find("\r\n"); pos != std::string::npos; pos = head.find("\r\n", pos)) {
    pos += 2;
    if (strncasecmp(head.c_str() + pos, name, len) == 0 && head[pos + len] == ':') {
      // Skips the spaces after the colon, and the value runs to the end of that line: "Host:
      // a:80\r\n" gives "a:80".
      size_t start = head.find_first_not_of(' ', pos + len + 1);
      return head.substr(start, head.find("\r\n", start) - start);
    }
  }
  return "";
}

}  // namespace

// openListener runs before the default body is built, so with port 0 the body names the port the
// kernel assigned.
Backend::Backend(uint16_t port, std::string body) : port_(port), defaultBody_(std::move(body)) {
  if (!openListener()) {
    throw std::runtime_error(std::string("backend: ") + strerror(errno));
  }
  if (defaultBody_.empty()) {
    defaultBody_ = "backend " + std::to_string(port_);
  }
  // The thread uses this object, so the destructor must join it before any member is destroyed.
  acceptor_ = std::thread([this] { accepting(); });
}

Backend::~Backend() {
  // Ends the acceptor loop within one 50 ms poll, and makes serving threads leave their read loops
  // and delays.
  stopping_ = true;
  acceptor_.join();
  // Connection threads run detached; each one's last act is to count itself
  // out.
  while (open_.load() > 0) {
    usleep(10000);
  }
  base::MutexLock lock(mu_);
  for (int fd : {listenFd_, reserveFd_}) {
    if (fd >= 0) {
      close(fd);
    }
  }
}

bool Backend::openListener() {
  // SO_REUSEADDR lets listenAgain bind the same port again while closed connections still hold it.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // On any failure the socket is closed and listenFd_ keeps its old value. getsockname reads back
  // the port actually bound.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd, 512) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) {
      close(fd);
    }
    return false;
  }
  // For port 0 this is where port_ takes the assigned port, which refuse and listenAgain then
  // reuse.
  port_ = ntohs(addr.sin_port);
  base::MutexLock lock(mu_);
  listenFd_ = fd;
  return true;
}

std::string Backend::address() const { return "127.0.0.1:" + std::to_string(port_); }

void Backend::answer(int status, std::string body, std::chrono::milliseconds delay) {
  base::MutexLock lock(mu_);
  // Answering also ends any hang set earlier.
  hanging_ = false;
  status_ = status;
  body_ = std::move(body);
  delay_ = delay;
}

void Backend::hang() {
  base::MutexLock lock(mu_);
  hanging_ = true;
}

void Backend::refuse() {
  base::MutexLock lock(mu_);
  if (listenFd_ >= 0) {
    // At once: a close alone leaves the socket listening while the
    // acceptor's poll still holds it.
    shutdown(listenFd_, SHUT_RDWR);
    close(listenFd_);
    listenFd_ = -1;
  }
  // The port stays this backend's, bound without a listener: connections
  // are refused, and no other socket takes the port meanwhile.
  // Without SO_REUSEADDR where it can (a socket bound with it shares the
  // port with any other that sets it); with it when closed connections still
  // hold the port.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // First tries without SO_REUSEADDR (reuse 0), then with it (reuse 1). The loop stops once
  // reserveFd_ holds a bound socket, and if both binds fail, no reserve is held.
  for (int reuse = 0; reuse < 2 && reserveFd_ < 0; ++reuse) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      reserveFd_ = fd;
    } else {
      close(fd);
    }
  }
}

void Backend::listenAgain() {
  {
    base::MutexLock lock(mu_);
    // Already listening: returns without touching the answer settings.
    if (listenFd_ >= 0) {
      return;
    }
    // The reserve socket holds the port, so it must close before openListener binds that port
    // again.
    if (reserveFd_ >= 0) {
      close(reserveFd_);
      reserveFd_ = -1;
    }
  }
  if (!openListener()) {
    throw std::runtime_error(std::string("backend: listen again: ") + strerror(errno));
  }
  // Resets to a plain 200 with the default body, clearing any hang, status or delay set before.
  answer();
}

std::vector<Backend::Seen> Backend::requests() const {
  base::MutexLock lock(mu_);
  return requests_;
}

size_t Backend::probes() const {
  base::MutexLock lock(mu_);
  return probes_;
}

void Backend::accepting() {
  while (!stopping_) {
    int lfd;
    {
      base::MutexLock lock(mu_);
      lfd = listenFd_;
    }
    // While refused, checks again every 20 ms until listenAgain installs a listener.
    if (lfd < 0) {
      usleep(20000);
      continue;
    }
    pollfd p{lfd, POLLIN, 0};
    // Polls without holding the lock, so refuse can close the socket meanwhile.
    if (poll(&p, 1, 50) <= 0) {
      continue;
    }
    base::MutexLock lock(mu_);
    // Rechecks under the lock, so accept never runs on a descriptor that refuse has closed.
    if (listenFd_ != lfd) {
      continue;  // refused meanwhile
    }
    int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      // Counted before the thread starts, so the destructor cannot miss a connection that is just
      // starting.
      ++open_;
      std::thread([this, fd] { serve(fd); }).detach();
    }
  }
}

void Backend::serve(int fd) {
  std::string head;
  char buf[4096];
  // Reads the head; a hung server reads and never answers until the client
  // gives up.
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int n = poll(&p, 1, 50);
    if (stopping_) {
      break;
    }
    if (n <= 0) {
      continue;
    }
    ssize_t got = recv(fd, buf, sizeof buf, 0);
    if (got <= 0) {
      break;
    }
    head.append(buf, static_cast<size_t>(got));
    const size_t end = head.find("\r\n\r\n");
    if (end == std::string::npos) {
      continue;
    }
    // Keeps the request line and headers, each ending in CRLF as header() expects, and drops any
    // body bytes.
    head.resize(end + 2);
    bool hanging;
    int status;
    std::string body;
    std::chrono::milliseconds delay;
    {
      base::MutexLock lock(mu_);
      hanging = hanging_;
      status = status_;
      body = body_.empty() ? defaultBody_ : body_;
      delay = delay_;
      if (header(head, "User-Agent").find("zentrop-agent health check") != std::string::npos) {
        ++probes_;
      } else {
        // The target lies between the first two spaces: "GET /a?b=1 HTTP/1.1" gives "/a?b=1".
        const size_t sp1 = head.find(' ');
        const size_t sp2 = head.find(' ', sp1 + 1);
        requests_.push_back({head.substr(sp1 + 1, sp2 - sp1 - 1), header(head, "Host")});
      }
    }
    if (hanging) {
      // A hanging server forgets this head and reads on, until the client closes or the backend
      // stops.
      head.clear();
      continue;
    }
    // Waits in 20 ms steps so that stopping cuts the delay short. A 50 ms delay sleeps at 0, 20
    // and 40, which makes about 60 ms.
    for (auto waited = std::chrono::milliseconds(0); waited < delay && !stopping_;
         waited += std::chrono::milliseconds(20)) {
      usleep(20000);
    }
    const std::string reply =
        "HTTP/1.1 " + std::to_string(status) +
        " X\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    (void)send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    break;
  }
  close(fd);
  // Must come after close, because the destructor closes the listening sockets once this count
  // reaches zero.
  --open_;
}

}  // namespace support
