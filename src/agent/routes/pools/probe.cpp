/*
 * Runs health probes on one Asio thread. The transport posts each target onto its io_context,
 * where a shared Probe races a deadline timer against a direct connect or a name lookup, then, for
 * HTTP checks, writes a GET and reads the head or the whole response. Every path ends in finish,
 * which reports once and shuts the timer, resolver and socket; the shared_ptr copies held by
 * pending handlers keep a Probe alive until its last handler has run.
 */
#include "agent/routes/pools/probe.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <optional>
#include <thread>

namespace agent::pools {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// The most of a body read for expect_body.
constexpr size_t kBodyLimit = 64 * 1024;

class Probe : public std::enable_shared_from_this<Probe> {
 public:
  Probe(asio::io_context& io, ProbeTarget target, ProbeTransport::Done done)
      : socket_(io),
        resolver_(io),
        timer_(io),
        target_(std::move(target)),
        done_(std::move(done)),
        started_(std::chrono::steady_clock::now()) {}

  void start() {
    // The deadline is armed before any I/O, so one time-out covers resolve, connect, send and
    // read; when it fires, finish closes the socket and the pending operation completes with an
    // error that finish then ignores.
    timer_.expires_after(target_.timeout);
    timer_.async_wait([self = shared_from_this()](error_code ec) {
      // A cancelled timer (finish ran first) completes with an error, so only a real expiry
      // reports a time-out.
      if (!ec) {
        self->finish(false,
                     "timed out after " + std::to_string(self->target_.timeout.count()) + "ms");
      }
    });
    std::string host = target_.endpoint.host;
    // An IPv6 host is kept bracketed, e.g. "[::1]"; make_address takes only the bare "::1".
    if (host.starts_with('[') && host.ends_with(']')) {
      host = host.substr(1, host.size() - 2);
    }
    error_code ec;
    const asio::ip::address addr = asio::ip::make_address(host, ec);
    // A literal address skips the resolver; otherwise every address the lookup returns is tried in
    // turn by the ranged async_connect.
    if (!ec) {
      const tcp::endpoint endpoint(addr, target_.endpoint.port);
      socket_.async_connect(endpoint,
                            [self = shared_from_this()](error_code e) { self->connected(e); });
      return;
    }
    resolver_.async_resolve(
        host, std::to_string(target_.endpoint.port),
        [self = shared_from_this(), host](error_code e, const tcp::resolver::results_type& found) {
          if (e) {
            self->finish(false, "resolve " + host + ": " + e.message());
            return;
          }
          asio::async_connect(self->socket_, found,
                              [self](error_code e2, const tcp::endpoint&) { self->connected(e2); });
        });
  }

 private:
  void connected(error_code ec) {
    if (ec) {
      finish(false, "connect: " + ec.message());
      return;
    }
    if (target_.check.type == "tcp") {
      finish(true, "");
      return;
    }
    // request_ is a member because async_write reads from it until the write handler runs.
    request_ = "GET " + target_.check.path + " HTTP/1.1\r\nHost: " + target_.hostHeader +
               "\r\nUser-Agent: zentrop-agent health check\r\nAccept: */*\r\n"
               "Connection: close\r\n\r\n";
    asio::async_write(socket_, asio::buffer(request_),
                      [self = shared_from_this()](error_code e, size_t) { self->sent(e); });
  }

  void sent(error_code ec) {
    if (ec) {
      finish(false, "send: " + ec.message());
      return;
    }
    // The parser is emplaced here, per response, and capped at 64 KiB of body.
    parser_.emplace();
    parser_->body_limit(kBodyLimit);
    // Without expected text only the head is read; the body is left unread because "Connection:
    // close" ends the exchange anyway.
    if (target_.check.expectBody.empty()) {
      http::async_read_header(socket_, buffer_, *parser_,
                              [self = shared_from_this()](error_code e, size_t) { self->read(e); });
    } else {
      http::async_read(socket_, buffer_, *parser_,
                       [self = shared_from_this()](error_code e, size_t) { self->read(e); });
    }
  }

  void read(error_code ec) {
    // The limit is hit while reading the body, after the head, so the status is already known and
    // is reported.
    if (ec == http::error::body_limit) {
      finish(false, "the body is larger than 64 KiB", parser_->get().result_int());
      return;
    }
    if (ec) {
      finish(false, "read: " + ec.message());
      return;
    }
    const int status = static_cast<int>(parser_->get().result_int());
    if (!statusExpected(target_.check.expectStatus, status)) {
      finish(false, "status " + std::to_string(status) + ", want " + target_.check.expectStatus,
             status);
      return;
    }
    if (!target_.check.expectBody.empty() &&
        parser_->get().body().find(target_.check.expectBody) == std::string::npos) {
      finish(false, "the body does not hold the expected text", status);
      return;
    }
    finish(true, "", status);
  }

  void finish(bool ok, std::string error, int status = 0) {
    // Both the timer and an I/O completion can reach finish; only the first reports, so done is
    // called exactly once.
    if (finished_) {
      return;
    }
    finished_ = true;
    timer_.cancel();
    resolver_.cancel();
    error_code ignored;
    socket_.close(ignored);
    ProbeOutcome outcome;
    outcome.ok = ok;
    outcome.error = std::move(error);
    outcome.status = status;
    // Measured from construction, which happens on the I/O thread just before start.
    outcome.took = std::chrono::steady_clock::now() - started_;
    done_(std::move(outcome));
  }

  tcp::socket socket_;
  tcp::resolver resolver_;
  asio::steady_timer timer_;
  ProbeTarget target_;
  ProbeTransport::Done done_;
  std::chrono::steady_clock::time_point started_;
  std::string request_;
  boost::beast::flat_buffer buffer_;
  std::optional<http::response_parser<http::string_body>> parser_;
  bool finished_ = false;
};

class AsioTransport : public ProbeTransport {
 public:
  // io_ and work_ are declared before thread_, so both exist when the thread starts; the work
  // guard keeps run() from returning while no probe is pending.
  AsioTransport() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~AsioTransport() override {
    work_.reset();
    // stop drops pending handlers, so probes still running never call their done.
    io_.stop();
    thread_.join();
  }

  void probe(const ProbeTarget& target, Done done) override {
    // target is copied into the task because the caller's reference need not outlive the post;
    // mutable lets the copy be moved into the Probe.
    asio::post(io_, [this, target, done = std::move(done)]() mutable {
      std::make_shared<Probe>(io_, std::move(target), std::move(done))->start();
    });
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<ProbeTransport> makeAsioTransport() { return std::make_unique<AsioTransport>(); }

}  // namespace agent::pools
