#pragma once

// The listener's shared state, seen by the listener and its sessions only.

#include <boost/asio.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <unordered_set>

#include "agent/api/listener.h"
#include "agent/api/router.h"
#include "agent/api/worker_pool.h"

namespace agent::api {

class Session;

struct Listener::Impl {
  Impl(RouteTable routes, std::string token, ServeLimits limits);
  ~Impl() { tearingDown = true; }

  void accept();
  // Starts a session on socket, or closes it when the unauthenticated
  // connections are at their limit.
  void admit(boost::asio::ip::tcp::socket socket);
  void acceptFailed(const boost::system::error_code& ec);
  void beginStop();
  void sessionGone(Session* s);
  void watch();
  // The Date field's value, formatted once per second.
  const std::string& date();

  // Declared before the I/O context so that sessions released while it is
  // destroyed still find them.
  bool tearingDown = false;
  std::unordered_set<Session*> sessions;  // touched only on the I/O thread
  size_t unauthenticated = 0;             // sessions whose token is not checked; I/O thread only
  bool overLimitLogged = false;
  const RouteTable routes;
  const std::string token;
  const ServeLimits limits;
  boost::asio::io_context ioc{1};
  boost::asio::ip::tcp::acceptor acceptor;
  boost::asio::steady_timer shutdownTimer;
  // One coarse watchdog enforces every connection's deadline, so no request
  // pays for arming and cancelling timers of its own.
  boost::asio::steady_timer watchdog;
  std::chrono::milliseconds watchInterval;
  boost::asio::steady_timer acceptTimer;
  std::chrono::milliseconds acceptDelay{0};  // zero: accept is not backing off
  std::optional<Router> router;
  RequestObserver* observer = nullptr;  // set before serving; none: nothing reported
  std::time_t dateSecond = 0;
  std::string dateText;
  bool stopping = false;
  bool finishedInTime = true;
  WorkerPool pool;  // last: joined first, while the I/O context still exists
};

}  // namespace agent::api
