// Starts the agent and reports the time from exec to the first answered ping.
// Usage: first_ping PORT TOKEN -- AGENT [ARGS...]
// Prints "first_ping_ms <ms>" and leaves the agent running; its pid goes to
// standard error as "pid <pid>".

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

// Passed to posix_spawn so the agent inherits this process's environment.
extern char** environ;

namespace {

// Opens a fresh loopback connection for each attempt and reports success only when the first read
// starts with a 200 status line; a failed socket, a refused connect or a short write just returns
// false so the caller tries again.
bool pingOnce(int port, const std::string& token) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    std::string req = "GET /api/v1/ping HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
                      "\r\nConnection: close\r\n\r\n";
    if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[512];
      ssize_t n = ::read(fd, buf, sizeof buf - 1);
      // The strncmp is bounded to 12 bytes, so buf needs no terminating NUL.
      ok = n > 12 && std::strncmp(buf, "HTTP/1.1 200", 12) == 0;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

// argv[4] is both the executable path and the agent's argv[0]; everything after it is passed
// through unchanged.
int main(int argc, char** argv) {
  if (argc < 5 || std::strcmp(argv[3], "--") != 0) {
    std::fprintf(stderr, "usage: first_ping PORT TOKEN -- AGENT [ARGS...]\n");
    return 2;
  }
  int port = std::atoi(argv[1]);
  std::string token = argv[2];
  // The clock starts before the spawn, so the time includes exec and the agent's own startup.
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawn(&pid, argv[4], nullptr, nullptr, argv + 4, environ) != 0) {
    std::perror("spawn");
    return 1;
  }
  // 20000 tries with 200 µs sleeps give at least 4 s of sleeping, plus connect time, before it
  // reports a timeout.
  for (int i = 0; i < 20000; ++i) {
    if (pingOnce(port, token)) {
      double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count();
      std::printf("first_ping_ms %.2f\n", ms);
      // The agent is neither waited for nor killed, so the caller needs this pid to stop it.
      std::fprintf(stderr, "pid %d\n", pid);
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  std::printf("first_ping_ms timeout\n");
  std::fprintf(stderr, "pid %d\n", pid);
  return 1;
}
