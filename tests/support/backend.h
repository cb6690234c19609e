#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"

// A loopback HTTP server whose behaviour a test switches at any time, to
// stand in for an upstream server of a pool: it answers (a status and a body,
// after a delay), hangs (accepts and never answers, as a stopped process
// seems to its clients), or refuses (its listening socket closed).
namespace support {

class Backend {
 public:
  // Listens on 127.0.0.1:port (0: any free port) and answers 200 with body
  // (default: "backend PORT").
  explicit Backend(uint16_t port = 0, std::string body = "");
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  uint16_t port() const { return port_; }
  // "127.0.0.1:PORT".
  std::string address() const;

  // Answers every request from now on with status and body (empty: the
  // default body) after delay, then closes the connection.
  void answer(int status = 200, std::string body = "",
              std::chrono::milliseconds delay = std::chrono::milliseconds(0)) EXCLUDES(mu_);
  // Accepts and reads, never answers.
  void hang() EXCLUDES(mu_);
  // Closes the listening socket: connections are refused (the port stays
  // bound, so nobody else takes it).
  void refuse() EXCLUDES(mu_);
  // Listens again on the same port (after refuse) and answers 200.
  void listenAgain() EXCLUDES(mu_);

  struct Seen {
    std::string target;  // path and query as requested
    std::string host;    // the Host header
  };
  // Requests other than the agent's health probes, in order of arrival.
  std::vector<Seen> requests() const EXCLUDES(mu_);
  // The agent's health probes (by their User-Agent) so far.
  size_t probes() const EXCLUDES(mu_);
  // Connections open now.
  int openConnections() const { return open_.load(); }

 private:
  void accepting();
  void serve(int fd);
  bool openListener();

  uint16_t port_ = 0;
  std::string defaultBody_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> open_{0};
  mutable base::Mutex mu_;
  int listenFd_ GUARDED_BY(mu_) = -1;
  int reserveFd_ GUARDED_BY(mu_) = -1;
  bool hanging_ GUARDED_BY(mu_) = false;
  int status_ GUARDED_BY(mu_) = 200;
  std::string body_ GUARDED_BY(mu_);
  std::chrono::milliseconds delay_ GUARDED_BY(mu_){0};
  std::vector<Seen> requests_ GUARDED_BY(mu_);
  size_t probes_ GUARDED_BY(mu_) = 0;
  std::thread acceptor_;
};

}  // namespace support
