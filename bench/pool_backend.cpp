// A small upstream server for bench/pools_bench.sh: answers every HTTP/1.1
// request 200 "ok" (keeping the connection open when the client does), one
// thread per connection. The benchmark stops it (SIGSTOP: hung) or kills it
// (refused) while nginx balances wrk's load over it and its peers.
//
// Usage: pool_backend PORT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

void serve(int fd) {
  std::string buf;
  char chunk[16384];
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  for (;;) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        close(fd);
        return;
      }
      buf.append(chunk, static_cast<size_t>(n));
    }
    const std::string head = buf.substr(0, end);
    buf.erase(0, end + 4);
    const bool closing = strcasestr(head.c_str(), "\r\nconnection: close") != nullptr;
    const std::string reply = std::string("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n") +
                              "Content-Length: 3\r\n" + (closing ? "Connection: close\r\n" : "") +
                              "\r\nok\n";
    if (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0 || closing) {
      close(fd);
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: pool_backend PORT\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  const int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(lfd, 1024) != 0) {
    std::perror("pool_backend: listen");
    return 1;
  }
  for (;;) {
    const int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      std::thread(serve, fd).detach();
    }
  }
}
