#include "agent/api/session.h"

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <memory>
#include <stdexcept>

#include "agent/api/auth.h"
#include "agent/api/request_id.h"
#include "agent/api/wire.h"
#include "base/log.h"
#include "base/text.h"
#include "base/version.h"

namespace agent::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kReadChunk = 64 << 10;

}  // namespace

Session::Session(tcp::socket socket, Listener::Impl& owner)
    : socket_(std::move(socket)), owner_(owner) {
  owner_.sessions.insert(this);
  ++owner_.unauthenticated;
}

Session::~Session() {
  authenticated();
  owner_.sessionGone(this);
}

void Session::authenticated() {
  if (counted_) {
    counted_ = false;
    --owner_.unauthenticated;
  }
}

void Session::start() {
  // The first request's header limit runs from the accept; a keep-alive
  // connection's from the first byte of its next request.
  requestStart_ = Clock::now();
  waitForRequest(true);
}

void Session::stopIfIdle() {
  if (phase_ == Phase::kIdle) {
    close();
  }
}

void Session::expireIfLate(Clock::time_point now) {
  if (now >= deadline_) {
    deadline_ = Clock::time_point::max();
    close();
  }
}

void Session::waitForRequest(bool fresh) {
  phase_ = Phase::kIdle;
  if (owner_.stopping) {
    close();
    return;
  }
  if (buffer_.size() > 0) {
    beginRequest(Clock::now());
    return;
  }
  deadline_ = fresh ? requestStart_ + owner_.limits.header : Clock::now() + owner_.limits.idle;
  socket_.async_read_some(buffer_.prepare(kReadChunk),
                          [self = shared_from_this(), fresh](beast::error_code ec, size_t n) {
                            if (ec) {
                              self->close();
                              return;
                            }
                            self->buffer_.commit(n);
                            self->beginRequest(fresh ? self->requestStart_ : Clock::now());
                          });
}

void Session::beginRequest(Clock::time_point start) {
  phase_ = Phase::kRequest;
  requestStart_ = start;
  deadline_ = start + owner_.limits.header;
  headerParser_.emplace();
  headerParser_->header_limit(static_cast<std::uint32_t>(owner_.limits.headerBytes));
  // The route's limit is the only body limit; it is applied once the route is
  // known.
  headerParser_->body_limit(boost::none);
  bodyParser_.reset();
  request_ = Request{};
  requestId_.clear();
  handler_ = nullptr;
  routeIndex_ = RequestObserver::kNoRoute;
  verb_ = bhttp::verb::unknown;
  version_ = 11;
  versionSettled_ = false;
  head_ = false;
  keepAlive_ = false;
  closeAfter_ = false;
  parseHeader();
}

void Session::readMore(void (Session::*next)()) {
  socket_.async_read_some(buffer_.prepare(kReadChunk),
                          [self = shared_from_this(), next](beast::error_code ec, size_t n) {
                            if (ec) {
                              // The client left, or the watchdog closed a late
                              // request: no reply.
                              self->close();
                              return;
                            }
                            self->buffer_.commit(n);
                            ((*self).*next)();
                          });
}

void Session::parseHeader() {
  if (!versionSettled_) {
    versionSettled_ = settleMinorVersion(static_cast<char*>(buffer_.data().data()), buffer_.size());
  }
  if (buffer_.size() == 0) {
    readMore(&Session::parseHeader);
    return;
  }
  beast::error_code ec;
  size_t used = 0;
  try {
    used = headerParser_->put(buffer_.data(), ec);
  } catch (const std::length_error&) {
    // A field of 64 KiB or more does not fit Beast's field table.
    ec = bhttp::error::header_limit;
  } catch (const std::exception&) {
    ec = bhttp::error::bad_value;
  }
  buffer_.consume(used);
  if (ec == bhttp::error::need_more) {
    readMore(&Session::parseHeader);
    return;
  }
  if (ec) {
    refuseFrame(ec);
    return;
  }
  if (!headerParser_->is_header_done()) {
    readMore(&Session::parseHeader);
    return;
  }
  onHeader();
}

void Session::refuseFrame(const beast::error_code& ec) {
  if (ec == bhttp::error::header_limit) {
    refuse(431, "431 Request Header Fields Too Large");
  } else if (ec == bhttp::error::bad_version) {
    refuse(505, "505 HTTP Version Not Supported");
  } else {
    refuse(400, "400 Bad Request");
  }
}

// An answer of the frame itself, before any route: plain text, and the
// connection ends after it.
void Session::refuse(int status, std::string text) {
  closeAfter_ = true;
  send(plainReply(status, std::move(text)));
}

void Session::onHeader() {
  const auto& req = headerParser_->get();
  // Known before anything can be refused, so that every answer from here on
  // echoes the client's own id.
  requestId_ = requestIdFor(req.count("X-Request-Id"), req["X-Request-Id"]);
  version_ = req.version();
  head_ = req.method() == bhttp::verb::head;
  verb_ = req.method();
  keepAlive_ = req.keep_alive();
  // The parser, not the message, knows the announced length: an empty_body
  // message always reports a payload of zero.
  auto announced = headerParser_->content_length();
  bool hasBody = headerParser_->chunked() || (announced && *announced > 0);

  size_t hosts = req.count(bhttp::field::host);
  if (hosts > 1) {
    refuse(400, "400 Bad Request: too many Host headers");
    return;
  }
  if (hosts == 0 && version_ >= 11) {
    refuse(400, "400 Bad Request: missing required Host header");
    return;
  }
  switch (transferCoding(req.count(bhttp::field::transfer_encoding),
                         req[bhttp::field::transfer_encoding])) {
    case TransferCoding::kRepeated:
      refuse(400, "400 Bad Request: too many transfer encodings");
      return;
    case TransferCoding::kUnsupported:
      refuse(501, "501 Not Implemented: unsupported transfer encoding");
      return;
    case TransferCoding::kChunked:
      // An HTTP/1.0 message with a transfer coding has faulty framing: serve
      // it, then close.
      closeAfter_ = closeAfter_ || version_ == 10;
      break;
    case TransferCoding::kNone:
      break;
  }
  bool expectContinue = false;
  if (std::string_view expect = base::trimSpace(req[bhttp::field::expect]); !expect.empty()) {
    if (!base::equalFoldASCII(expect, "100-continue")) {
      refuse(417, "");
      return;
    }
    // An HTTP/1.0 client does not know 1xx replies: it just sends its body.
    expectContinue = version_ >= 11;
  }
  std::string_view target;
  if (!originForm(req.target(), &target)) {
    refuse(400, "400 Bad Request: invalid request target");
    return;
  }

  RouteMatch m = owner_.router->match(req.method_string(), target);
  switch (m.kind) {
    case RouteMatch::kRedirect: {
      Reply r;
      r.status = 301;
      r.headers.emplace_back("Location", m.location);
      if (req.method() == bhttp::verb::get || head_) {
        r.contentType = "text/html; charset=utf-8";
        r.body = "<a href=\"" + m.location + "\">Moved Permanently</a>.\n\n";
      }
      answerWithoutBody(std::move(r), hasBody);
      return;
    }
    case RouteMatch::kNotFound:
      answerWithoutBody(plainReply(404, "404 page not found\n"), hasBody);
      return;
    case RouteMatch::kBadRequest:
      refuse(400, "400 Bad Request");
      return;
    case RouteMatch::kMethodNotAllowed: {
      Reply r = plainReply(405, "Method Not Allowed\n");
      r.headers.emplace_back("Allow", m.allow);
      answerWithoutBody(std::move(r), hasBody);
      return;
    }
    case RouteMatch::kMatch:
      break;
  }

  const Route& route = owner_.routes[m.index];
  routeIndex_ = m.index;
  std::string_view authz = req[bhttp::field::authorization];
  if (!authorized(authz, owner_.token)) {
    answerWithoutBody(errorReply(401, "unauthorized"), hasBody);
    return;
  }
  authenticated();

  request_.method = std::string(req.method_string());
  size_t q = target.find('?');
  request_.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) {
    request_.query = std::string(target.substr(q + 1));
  }
  request_.authorization = std::string(authz);
  request_.ifMatch = std::string(req[bhttp::field::if_match]);
  request_.params = std::move(m.params);
  request_.requestId = requestId_;
  beast::error_code peerError;
  const tcp::endpoint peer = socket_.remote_endpoint(peerError);
  if (!peerError) {
    std::string& client = request_.clientAddress;
    const bool v6 = peer.address().is_v6();
    client.assign(v6 ? "[" : "").append(peer.address().to_string()).append(v6 ? "]:" : ":");
    client.append(std::to_string(peer.port()));
  }
  handler_ = &route.handler;
  nonBlocking_ = route.nonBlocking;

  if (route.bodyLimit == 0 || !hasBody) {
    closeAfter_ = closeAfter_ || hasBody;  // an unread body cannot be skipped safely
    dispatch();
    return;
  }
  if (announced && *announced > route.bodyLimit) {
    // Over the route's limit: the read fails without reading it.
    failBody();
    return;
  }
  bodyParser_.emplace(std::move(*headerParser_));
  headerParser_.reset();
  bodyParser_->body_limit(route.bodyLimit);
  deadline_ = requestStart_ + owner_.limits.request;
  if (expectContinue) {
    sendContinue();
    return;
  }
  parseBody();
}

void Session::answerWithoutBody(Reply r, bool hasBody) {
  closeAfter_ = closeAfter_ || hasBody;
  send(std::move(r));
}

void Session::sendContinue() {
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                    [self = shared_from_this()](beast::error_code ec, size_t) {
                      if (ec) {
                        self->close();
                        return;
                      }
                      self->parseBody();
                    });
}

void Session::parseBody() {
  for (;;) {
    if (bodyParser_->is_done()) {
      request_.body = std::move(bodyParser_->get().body());
      bodyParser_.reset();
      dispatch();
      return;
    }
    if (buffer_.size() == 0) {
      readMore(&Session::parseBody);
      return;
    }
    beast::error_code ec;
    size_t used = 0;
    try {
      used = bodyParser_->put(buffer_.data(), ec);
    } catch (const std::exception&) {
      // A trailer field of 64 KiB or more, or no memory for the body.
      ec = bhttp::error::bad_value;
    }
    buffer_.consume(used);
    if (ec == bhttp::error::need_more || (!ec && used == 0)) {
      // Only a chunk-size line or the trailer waits for more; neither may grow
      // without bound.
      if (buffer_.size() > owner_.limits.headerBytes) {
        failBody();
        return;
      }
      readMore(&Session::parseBody);
      return;
    }
    if (ec) {
      // Over the route's limit or malformed: the body read fails and the
      // handler answers its own decoding failure.
      failBody();
      return;
    }
  }
}

void Session::failBody() {
  bodyParser_.reset();
  request_.bodyFailed = true;
  closeAfter_ = true;
  dispatch();
}

Reply Session::runHandler(bool* threw) noexcept {
  // On whichever thread runs the handler, worker or I/O thread.
  base::LogRequestId tag(requestId_);
  std::string what;
  try {
    return (*handler_)(request_);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    // The session boundary: whatever a handler throws ends its request only.
    what = "unknown exception";
  }
  *threw = true;
  base::logLine("api: " + request_.method + " " + request_.path + ": handler failed: " + what);
  return errorReply(500, "internal error");
}

void Session::dispatch() {
  deadline_ = Clock::time_point::max();  // handlers and writing have no time limit
  if (nonBlocking_) {
    bool threw = false;
    Reply reply = runHandler(&threw);
    closeAfter_ = closeAfter_ || threw;
    send(std::move(reply));
    return;
  }
  auto work = asio::make_work_guard(owner_.ioc);
  bool queued = owner_.pool.submit([self = shared_from_this(), work = std::move(work)]() mutable {
    bool threw = false;
    Reply reply = self->runHandler(&threw);
    auto& ioc = self->owner_.ioc;
    asio::post(ioc, [self = std::move(self), reply = std::move(reply), threw]() mutable {
      self->closeAfter_ = self->closeAfter_ || threw;
      self->send(std::move(reply));
    });
    work.reset();
  });
  if (!queued) {
    base::logLine("api: " + request_.method + " " + request_.path +
                  ": no worker thread could start");
    closeAfter_ = true;
    send(errorReply(503, "no worker thread available"));
  }
}

void Session::send(Reply r) {
  bool keep = keepAlive_ && !closeAfter_ && !owner_.stopping;
  if (requestId_.empty()) {
    // Refused before its header was read whole: no id of the client's.
    requestId_ = newRequestId();
  }
  // Both fields are the listener's own: a handler's copies give way.
  std::erase_if(r.headers, [](const auto& field) {
    return base::equalFoldASCII(field.first, "Server") ||
           base::equalFoldASCII(field.first, "X-Request-Id");
  });
  r.headers.emplace_back("Server", base::kAgentProduct);
  r.headers.emplace_back("X-Request-Id", requestId_);
  if (owner_.observer != nullptr) {
    std::string_view method;
    if (verb_ != bhttp::verb::unknown) {
      auto name = bhttp::to_string(verb_);
      method = std::string_view(name.data(), name.size());
    }
    owner_.observer->requestDone(routeIndex_, method, r.status, Clock::now() - requestStart_);
  }
  // The head alone (as for HEAD), and the body beside it rather than copied
  // behind it: a reply of hundreds of kilobytes (a log tail) goes out as it
  // is, the two in one write.
  auto out = std::make_shared<Outgoing>();
  out->head = formatReply(r, ReplyFrame{version_ == 10 ? 10u : 11u, true, keep, owner_.date()});
  if (!head_) {
    out->body = std::move(r.body);
  }
  writeRest(std::move(out), 0, keep);
}

// Each step of a reply's write renews its deadline, so a large reply to a slow
// reader goes through while a client that reads nothing is dropped.
void Session::writeRest(std::shared_ptr<Outgoing> out, size_t off, bool keep) {
  deadline_ = Clock::now() + owner_.limits.write;
  const std::string& head = out->head;
  const std::string& body = out->body;
  std::array<asio::const_buffer, 2> rest;
  if (off < head.size()) {
    rest = {asio::buffer(head.data() + off, head.size() - off), asio::buffer(body)};
  } else {
    rest = {asio::buffer(body.data() + (off - head.size()), body.size() - (off - head.size())),
            asio::const_buffer()};
  }
  socket_.async_write_some(
      rest, [self = shared_from_this(), out, off, keep](beast::error_code ec, size_t n) {
        if (ec) {
          self->close();
          return;
        }
        if (off + n < out->head.size() + out->body.size()) {
          self->writeRest(out, off + n, keep);
          return;
        }
        self->deadline_ = Clock::time_point::max();
        if (!keep) {
          self->lingerClose();
          return;
        }
        self->waitForRequest(false);
      });
}

// Closing with unread bytes in the receive queue makes the kernel send a
// reset, and a client still sending its body then loses the reply it has not
// read yet. So: shut the sending side (the reply and a FIN go out), read and
// drop what still comes until the client closes, for a bounded time and
// amount, then close.
void Session::lingerClose() {
  phase_ = Phase::kLinger;
  beast::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) {
    close();
    return;
  }
  deadline_ = Clock::now() + owner_.limits.linger;
  lingerLeft_ = owner_.limits.lingerBytes;
  buffer_.clear();
  drain();
}

void Session::drain() {
  socket_.async_read_some(buffer_.prepare(kReadChunk),
                          [self = shared_from_this()](beast::error_code ec, size_t n) {
                            if (ec || n >= self->lingerLeft_) {
                              self->close();
                              return;
                            }
                            self->lingerLeft_ -= n;
                            self->drain();
                          });
}

void Session::close() {
  phase_ = Phase::kClosed;
  deadline_ = Clock::time_point::max();
  beast::error_code ec;
  socket_.close(ec);
}

}  // namespace agent::api
