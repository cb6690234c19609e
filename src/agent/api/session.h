#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "agent/api/listener_impl.h"
#include "agent/api/message.h"
#include "agent/api/route.h"

namespace agent::api {

// One client connection: reads requests one after another (pipelined ones
// included), answers each through the router, the token check and the route's
// handler, and ends with a lingering close. Every step runs on the I/O thread
// except the handler, which runs on the worker pool unless the route says it
// never blocks. No exception from the parser, the handler or the reply writer
// leaves the session.
class Session : public std::enable_shared_from_this<Session> {
 public:
  using Clock = std::chrono::steady_clock;

  Session(boost::asio::ip::tcp::socket socket, Listener::Impl& owner);
  ~Session();

  void start();
  // Graceful stop: a connection waiting for its next request is closed now;
  // one inside a request closes after its reply.
  void stopIfIdle();
  // Called by the watchdog: a connection past its deadline is closed, which
  // ends its pending read.
  void expireIfLate(Clock::time_point now);
  // Inside a request: reading it, running its handler or writing its reply.
  bool busy() const { return phase_ == Phase::kRequest; }

 private:
  enum class Phase {
    kIdle,     // waiting for the first byte of a request
    kRequest,  // reading a request, running its handler or writing its reply
    kLinger,   // reply sent, sending side shut, discarding what still arrives
    kClosed,
  };

  // fresh: the connection's first request, whose header limit runs from the
  // accept; otherwise the idle limit applies until the first byte.
  void waitForRequest(bool fresh);
  void beginRequest(Clock::time_point start);
  void readMore(void (Session::*next)());
  void parseHeader();
  void onHeader();
  void refuseFrame(const boost::system::error_code& ec);
  void refuse(int status, std::string text);
  void answerWithoutBody(Reply r, bool hasBody);
  void sendContinue();
  void parseBody();
  void failBody();
  void dispatch();
  Reply runHandler(bool* threw) noexcept;
  void send(Reply r);
  // A reply on its way out: the head, then the body.
  struct Outgoing {
    std::string head;
    std::string body;
  };
  void writeRest(std::shared_ptr<Outgoing> out, size_t off, bool keep);
  void lingerClose();
  void drain();
  void close();
  // The connection leaves the listener's count of unauthenticated ones.
  void authenticated();

  boost::asio::ip::tcp::socket socket_;
  Listener::Impl& owner_;
  Phase phase_ = Phase::kIdle;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point requestStart_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::empty_body>> headerParser_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> bodyParser_;
  Request request_;
  // The X-Request-Id of the reply and of the handler's log lines: the
  // client's own when sane, else a fresh one; "" until it is known.
  std::string requestId_;
  const Handler* handler_ = nullptr;
  // For the request observer: the matched row of the route table, and the
  // method when HTTP defines it.
  size_t routeIndex_ = RequestObserver::kNoRoute;
  boost::beast::http::verb verb_ = boost::beast::http::verb::unknown;
  size_t lingerLeft_ = 0;
  unsigned version_ = 11;
  bool versionSettled_ = false;
  bool nonBlocking_ = false;
  bool head_ = false;
  bool keepAlive_ = true;
  bool closeAfter_ = false;  // the connection cannot carry another request
  bool counted_ = true;      // still counted among the unauthenticated connections
};

}  // namespace agent::api
