#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/mutex.h"

// A release download server on loopback for the frps installation (and a
// stand-in for frps's dashboard): fixed answers per path, 404 for anything
// else, one request per connection. It records the paths asked for, in
// order.
namespace support {

class ReleaseServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::string location;  // sent with a 3xx status
  };

  // Listens on a free port of 127.0.0.1; throws when it cannot.
  ReleaseServer();
  ~ReleaseServer();
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" + path.
  std::string url(std::string_view path = "/") const;
  // The release download base the agent is given: url("/download/").
  std::string base() const { return url("/download/"); }

  void set(const std::string& path, Answer a);
  // A request of path without exactly this Authorization header value is
  // answered 401 (a password-protected page such as frps's dashboard).
  void requireAuthorization(const std::string& path, std::string value);
  std::vector<std::string> requested() const;
  void clearRequested();

 private:
  void serve();
  void answer(int c);

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable base::Mutex mu_;
  std::map<std::string, Answer> answers_ GUARDED_BY(mu_);
  std::map<std::string, std::string> authorizations_ GUARDED_BY(mu_);
  std::vector<std::string> requested_ GUARDED_BY(mu_);
};

}  // namespace support
