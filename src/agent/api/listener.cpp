#include "agent/api/listener.h"

#include <signal.h>

#include <optional>
#include <unordered_set>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "agent/api/auth.h"
#include "agent/api/router.h"
#include "agent/api/worker_pool.h"
#include "base/text.h"

namespace agent::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kHeaderLimit = 1 << 20;
using Clock = std::chrono::steady_clock;
constexpr auto kWatchInterval = std::chrono::milliseconds(250);

class Session;

}  // namespace

struct Listener::Impl {
  Impl(RouteTable r, std::string t, ServeLimits l)
      : routes(std::move(r)),
        token(std::move(t)),
        limits(l),
        acceptor(ioc),
        shutdownTimer(ioc),
        watchdog(ioc) {
    std::vector<RouterEntry> entries;
    for (const auto& r : routes) {
      entries.push_back({r.method, r.pattern});
    }
    router.emplace(std::move(entries));
  }

  void accept();
  void beginStop();
  void sessionGone(Session* s);
  void watch();

  ~Impl() { tearingDown = true; }

  // Declared before the I/O context so that sessions released while it is
  // destroyed still find them.
  bool tearingDown = false;
  std::unordered_set<Session*> sessions;  // touched only on the I/O thread
  const RouteTable routes;
  const std::string token;
  ServeLimits limits;
  asio::io_context ioc{1};
  tcp::acceptor acceptor;
  asio::steady_timer shutdownTimer;
  // One coarse watchdog enforces every connection's deadline, so no request
  // pays for arming and cancelling timers of its own.
  asio::steady_timer watchdog;
  std::optional<Router> router;
  WorkerPool pool;
  bool stopping = false;
  bool finishedInTime = true;
};

namespace {

Reply plainReply(int status, std::string body) {
  Reply r;
  r.status = status;
  r.contentType = "text/plain; charset=utf-8";
  r.body = std::move(body);
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return r;
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Listener::Impl& owner) : socket_(std::move(socket)), owner_(owner) {
    owner_.sessions.insert(this);
  }
  ~Session() { owner_.sessionGone(this); }

  void start() { readHeader(); }

  // Graceful stop: a connection waiting for its next request is closed now;
  // one inside a request closes after its reply.
  void stopIfIdle() {
    if (!active_) {
      beast::error_code ec;
      socket_.shutdown(tcp::socket::shutdown_both, ec);
      socket_.close(ec);
    }
  }

  // Called by the watchdog: a connection past its deadline is closed, which
  // ends its pending read or write.
  void expireIfLate(Clock::time_point now) {
    if (now >= deadline_) {
      deadline_ = Clock::time_point::max();
      beast::error_code ec;
      socket_.close(ec);
    }
  }

 private:
  void waitForNextRequest() {
    active_ = false;
    if (owner_.stopping) {
      close();
      return;
    }
    if (buffer_.size() > 0) {
      readHeader();
      return;
    }
    // Idle keep-alive: wait for the first byte of the next request.
    deadline_ = Clock::now() + owner_.limits.idle;
    socket_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec) {
                                self->close();
                                return;
                              }
                              self->buffer_.commit(n);
                              self->readHeader();
                            });
  }

  void readHeader() {
    active_ = true;
    requestStart_ = Clock::now();
    deadline_ = requestStart_ + owner_.limits.header;
    headerParser_.emplace();
    headerParser_->header_limit(kHeaderLimit);
    bhttp::async_read_header(socket_, buffer_, *headerParser_,
                             [self = shared_from_this()](beast::error_code ec, size_t) {
                               self->onHeader(ec);
                             });
  }

  void onHeader(beast::error_code ec) {
    if (ec) {
      if (ec == bhttp::error::end_of_stream || ec == asio::error::bad_descriptor ||
          ec == asio::error::operation_aborted || ec == asio::error::eof ||
          ec == asio::error::connection_reset) {
        close();
        return;
      }
      closeAfter_ = true;
      send(plainReply(400, "400 Bad Request"), false);
      return;
    }
    const auto& req = headerParser_->get();
    head_ = req.method() == bhttp::verb::head;
    version_ = req.version();
    keepAlive_ = req.keep_alive();
    // The parser, not the message, knows the announced length: an empty_body
    // message always reports a payload of zero.
    auto announced = headerParser_->content_length();
    bool hasBody = headerParser_->chunked() || (announced && *announced > 0);

    RouteMatch m = owner_.router->match(req.method_string(), req.target());
    switch (m.kind) {
      case RouteMatch::kRedirect: {
        Reply r;
        r.status = 301;
        r.headers.emplace_back("Location", m.location);
        if (req.method() == bhttp::verb::get || head_) {
          r.contentType = "text/html; charset=utf-8";
          r.body = "<a href=\"" + m.location + "\">Moved Permanently</a>.\n\n";
        }
        finishWithoutBody(std::move(r), hasBody);
        return;
      }
      case RouteMatch::kNotFound:
        finishWithoutBody(plainReply(404, "404 page not found\n"), hasBody);
        return;
      case RouteMatch::kBadRequest:
        closeAfter_ = true;
        send(plainReply(400, "400 Bad Request"), false);
        return;
      case RouteMatch::kMethodNotAllowed: {
        Reply r = plainReply(405, "Method Not Allowed\n");
        r.headers.emplace_back("Allow", m.allow);
        finishWithoutBody(std::move(r), hasBody);
        return;
      }
      case RouteMatch::kMatch:
        break;
    }

    const Route& route = owner_.routes[m.index];
    auto authz = req[bhttp::field::authorization];
    if (!authorized(authz, owner_.token)) {
      finishWithoutBody(errorReply(401, "unauthorized"), hasBody);
      return;
    }

    request_ = Request{};
    request_.method = std::string(req.method_string());
    std::string_view target = req.target();
    size_t q = target.find('?');
    request_.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) {
      request_.query = std::string(target.substr(q + 1));
    }
    request_.authorization = std::string(authz);
    request_.ifMatch = std::string(req[bhttp::field::if_match]);
    request_.params = std::move(m.params);
    handler_ = &route.handler;
    nonBlocking_ = route.nonBlocking;

    if (route.bodyLimit == 0 || !hasBody) {
      closeAfter_ = closeAfter_ || hasBody;  // an unread body cannot be skipped safely
      dispatch();
      return;
    }
    if (announced && *announced > route.bodyLimit) {
      // Over the route's limit: the read fails without reading it. (The
      // parser checks an announced length only while parsing the header,
      // before the route and its limit are known.)
      request_.bodyFailed = true;
      closeAfter_ = true;
      dispatch();
      return;
    }
    bool expectContinue = base::equalFoldASCII(req[bhttp::field::expect], "100-continue");
    bodyParser_.emplace(std::move(*headerParser_));
    bodyParser_->body_limit(route.bodyLimit);
    deadline_ = requestStart_ + owner_.limits.request;
    if (expectContinue) {
      auto cont = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_,
                                                                       version_);
      bhttp::async_write(socket_, *cont,
                         [self = shared_from_this(), cont](beast::error_code ec, size_t) {
                           if (ec) {
                             self->close();
                             return;
                           }
                           self->readBody();
                         });
      return;
    }
    readBody();
  }

  void readBody() {
    bhttp::async_read(socket_, buffer_, *bodyParser_,
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        self->onBody(ec);
                      });
  }

  void onBody(beast::error_code ec) {
    if (ec == bhttp::error::body_limit) {
      // The body is cut off at the route's limit: the handler's decode fails.
      request_.bodyFailed = true;
      closeAfter_ = true;
      dispatch();
      return;
    }
    if (ec) {
      close();  // time-out or a broken body: no reply
      return;
    }
    request_.body = std::move(bodyParser_->get().body());
    dispatch();
  }

  void finishWithoutBody(Reply r, bool hasBody) {
    if (hasBody) {
      closeAfter_ = true;
    }
    send(std::move(r), true);
  }

  void dispatch() {
    deadline_ = Clock::time_point::max();
    if (nonBlocking_) {
      send((*handler_)(request_), true);
      return;
    }
    auto work = asio::make_work_guard(owner_.ioc);
    owner_.pool.submit([self = shared_from_this(), work = std::move(work)]() mutable {
      Reply reply = (*self->handler_)(self->request_);
      auto& ioc = self->owner_.ioc;
      asio::post(ioc, [self = std::move(self), reply = std::move(reply)]() mutable {
        self->send(std::move(reply), true);
      });
      work.reset();
    });
  }

  void send(Reply r, bool allowKeepAlive) {
    deadline_ = Clock::time_point::max();  // writing has no time limit
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
    res->version(version_ ? version_ : 11);
    res->result(static_cast<unsigned>(r.status));
    if (!r.contentType.empty()) {
      res->set(bhttp::field::content_type, r.contentType);
    }
    for (auto& [k, v] : r.headers) {
      res->set(k, v);
    }
    bool keep = allowKeepAlive && keepAlive_ && !closeAfter_ && !owner_.stopping;
    res->keep_alive(keep);
    if (head_) {
      res->set(bhttp::field::content_length, std::to_string(r.body.size()));
    } else {
      res->body() = std::move(r.body);
      res->prepare_payload();
    }
    bhttp::async_write(socket_, *res,
                       [self = shared_from_this(), res, keep](beast::error_code ec, size_t) {
                         if (ec || !keep) {
                           self->close();
                           return;
                         }
                         self->waitForNextRequest();
                       });
  }

  void close() {
    active_ = false;
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    socket_.close(ec);
  }

  tcp::socket socket_;
  Clock::time_point deadline_ = Clock::time_point::max();
  beast::flat_buffer buffer_;
  Listener::Impl& owner_;
  std::optional<bhttp::request_parser<bhttp::empty_body>> headerParser_;
  std::optional<bhttp::request_parser<bhttp::string_body>> bodyParser_;
  Request request_;
  const Handler* handler_ = nullptr;
  Clock::time_point requestStart_;
  unsigned version_ = 11;
  bool nonBlocking_ = false;
  bool head_ = false;
  bool keepAlive_ = true;
  bool closeAfter_ = false;
  bool active_ = false;
};

}  // namespace

void Listener::Impl::accept() {
  acceptor.async_accept(ioc, [this](beast::error_code ec, tcp::socket socket) {
    if (stopping || !acceptor.is_open()) {
      return;
    }
    if (!ec) {
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      std::make_shared<Session>(std::move(socket), *this)->start();
    }
    accept();
  });
}

void Listener::Impl::watch() {
  watchdog.expires_after(kWatchInterval);
  watchdog.async_wait([this](beast::error_code ec) {
    if (ec) {
      return;
    }
    auto now = Clock::now();
    std::vector<Session*> current(sessions.begin(), sessions.end());
    for (Session* s : current) {
      if (sessions.count(s)) {
        s->expireIfLate(now);
      }
    }
    if (stopping && sessions.empty()) {
      return;
    }
    watch();
  });
}

void Listener::Impl::beginStop() {
  if (stopping) {
    return;
  }
  stopping = true;
  beast::error_code ec;
  acceptor.close(ec);
  // Copy: closing a session may release it.
  std::vector<Session*> current(sessions.begin(), sessions.end());
  for (Session* s : current) {
    if (sessions.count(s)) {
      s->stopIfIdle();
    }
  }
  shutdownTimer.expires_after(limits.shutdown);
  shutdownTimer.async_wait([this](beast::error_code ec) {
    if (ec) {
      return;  // cancelled: every request finished
    }
    finishedInTime = sessions.empty() && pool.busy() == 0;
    ioc.stop();
  });
  if (sessions.empty()) {
    shutdownTimer.cancel();
    watchdog.cancel();
  }
}

void Listener::Impl::sessionGone(Session* s) {
  if (tearingDown) {
    return;
  }
  sessions.erase(s);
  if (stopping && sessions.empty()) {
    shutdownTimer.cancel();
    watchdog.cancel();
  }
}

Listener::Listener(RouteTable routes, std::string token, ServeLimits limits)
    : impl_(std::make_unique<Impl>(std::move(routes), std::move(token), limits)) {}

Listener::~Listener() = default;

base::Result<void> Listener::bind(const std::string& addr) {
  auto fail = [&](std::string_view op, const beast::error_code& ec) {
    return base::fail(
        base::Error::external("listen tcp " + addr + ": " + std::string(op) + ": " + ec.message()));
  };
  std::string_view a = addr;
  size_t colon = a.rfind(':');
  if (colon == std::string_view::npos) {
    return base::fail(base::Error::invalid("listen tcp " + addr + ": missing port in address"));
  }
  std::string host(a.substr(0, colon));
  std::string port(a.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  tcp::endpoint ep;
  beast::error_code ec;
  if (host.empty()) {
    tcp::resolver resolver(impl_->ioc);
    auto results = resolver.resolve(tcp::v6(), "::", port, tcp::resolver::passive, ec);
    if (ec || results.empty()) {
      return fail("lookup", ec);
    }
    ep = results.begin()->endpoint();
  } else {
    tcp::resolver resolver(impl_->ioc);
    auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
    if (ec || results.empty()) {
      return fail("lookup " + host, ec);
    }
    ep = results.begin()->endpoint();
    for (const auto& r : results) {
      if (r.endpoint().address().is_v4()) {
        ep = r.endpoint();
        break;
      }
    }
  }
  auto& acc = impl_->acceptor;
  acc.open(ep.protocol(), ec);
  if (ec) {
    return fail("socket", ec);
  }
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (ep.address().is_v6() && host.empty()) {
    acc.set_option(asio::ip::v6_only(false), ec);
  }
  acc.bind(ep, ec);
  if (ec) {
    return fail("bind", ec);
  }
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return fail("listen", ec);
  }
  return {};
}

bool Listener::serveUntilSignal() {
  asio::signal_set signals(impl_->ioc, SIGINT, SIGTERM);
  signals.async_wait([this](beast::error_code ec, int) {
    if (!ec) {
      impl_->beginStop();
    }
  });
  impl_->accept();
  impl_->watch();
  impl_->ioc.run();
  return impl_->finishedInTime && impl_->pool.busy() == 0;
}

}  // namespace agent::api
