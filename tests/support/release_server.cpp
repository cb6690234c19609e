/*
 * Serves fixed HTTP answers on a loopback port from one background thread: the constructor binds
 * and starts serve(), which polls the listening socket and passes each accepted connection to
 * answer(), one at a time. Test threads fill answers_ and authorizations_ through set() and
 * requireAuthorization() and read requested_, all under mu_, while answer() looks them up per
 * request. The destructor raises stopping_ and joins the thread before it closes the socket.
 */
#include "support/release_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/unique_fd.h"

namespace support {

ReleaseServer::ReleaseServer() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port is left 0 so the kernel picks a free one; getsockname reads the chosen port back into
  // addr.
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd_, 16) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // errno is copied before close, which may overwrite it.
    int err = errno;
    if (fd_ >= 0) {
      close(fd_);
    }
    throw std::runtime_error(std::string("release server: ") + strerror(err));
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

ReleaseServer::~ReleaseServer() {
  stopping_ = true;
  shutdown(fd_, SHUT_RDWR);
  thread_.join();
  close(fd_);
}

std::string ReleaseServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void ReleaseServer::set(const std::string& path, Answer a) {
  base::MutexLock lock(mu_);
  answers_[path] = std::move(a);
}

void ReleaseServer::requireAuthorization(const std::string& path, std::string value) {
  base::MutexLock lock(mu_);
  authorizations_[path] = std::move(value);
}

std::vector<std::string> ReleaseServer::requested() const {
  base::MutexLock lock(mu_);
  return requested_;
}

void ReleaseServer::clearRequested() {
  base::MutexLock lock(mu_);
  requested_.clear();
}

void ReleaseServer::serve() {
  while (!stopping_) {
    pollfd p{fd_, POLLIN, 0};
    // Timeouts and errors just loop, so stopping_ is read again at least every 200 ms when no
    // client is waiting.
    if (poll(&p, 1, 200) <= 0) {
      continue;
    }
    base::UniqueFd c(accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
    if (c) {
      answer(c.get());
    }
  }
}

void ReleaseServer::answer(int c) {
  std::string head;
  char buf[4096];
  // Only the head is read, up to its blank line; any body is ignored. A client silent for 5 s, or
  // one that hangs up, gets no reply at all.
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd p{c, POLLIN, 0};
    ssize_t n = poll(&p, 1, 5000) > 0 ? recv(c, buf, sizeof buf, 0) : -1;
    if (n <= 0) {
      return;
    }
    head.append(buf, static_cast<size_t>(n));
  }
  // "GET /path HTTP/1.1"
  size_t sp = head.find(' ');
  // The target between the first two spaces, query included: "GET /download/x HTTP/1.1" gives
  // "/download/x", which must equal a key of answers_ exactly.
  std::string path =
      sp == std::string::npos ? "" : head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
  Answer a{404, "404 page not found\n", ""};
  std::string authorization;
  {
    base::MutexLock lock(mu_);
    // Recorded before the lookup, so paths answered 404 or 401 also show in requested().
    requested_.push_back(path);
    if (auto it = answers_.find(path); it != answers_.end()) {
      a = it->second;
    }
    if (auto it = authorizations_.find(path); it != authorizations_.end()) {
      authorization = it->second;
    }
  }
  // The name is matched case-insensitively on a lowercased copy, while the value is cut from the
  // original head after leading spaces; 16 is the length of "\r\nauthorization:". A request
  // without the header gives "", which differs from any required value.
  if (!authorization.empty()) {
    std::string lower = head;
    for (char& ch : lower) {
      ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    const size_t at = lower.find("\r\nauthorization:");
    std::string given;
    if (at != std::string::npos) {
      const size_t start = head.find_first_not_of(' ', at + 16);
      given = head.substr(start, head.find("\r\n", start) - start);
    }
    if (given != authorization) {
      a = {401, "Unauthorized\n", ""};
    }
  }
  // Connection: close matches the one request per connection; the socket is closed when answer()
  // returns to serve().
  std::string out = "HTTP/1.1 " + std::to_string(a.status) +
                    " X\r\nContent-Length: " + std::to_string(a.body.size()) +
                    "\r\nConnection: close\r\n";
  if (!a.location.empty()) {
    out += "Location: " + a.location + "\r\n";
  }
  out += "\r\n" + a.body;
  // send may write only part of out, so the loop resumes at off; MSG_NOSIGNAL keeps a hung-up
  // client from raising SIGPIPE.
  for (size_t off = 0; off < out.size();) {
    ssize_t n = send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
    if (n <= 0) {
      return;  // the client stopped reading
    }
    off += static_cast<size_t>(n);
  }
}

}  // namespace support
