/*
 * Runs the listener's network side on a single io_context: bind opens the acceptor, and serve
 * starts the accept loop and the watchdog and then runs the context until no work is left. Each
 * accepted or adopted socket goes through admit, which starts a session unless the connections
 * without a checked token are at their limit. Impl's state is touched on the I/O thread; stop and
 * adopt reach it only by posting work there. A stop closes the acceptor and asks idle sessions to
 * stop, then waits for the last session to leave or gives up when the shutdown timer fires.
 */
#include "agent/api/listener.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <vector>

#include "agent/api/listener_impl.h"
#include "agent/api/session.h"
#include "agent/api/wire.h"
#include "base/log.h"
#include "base/net.h"

namespace agent::api {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Coarse enough to cost nothing, fine enough for the shortest limit.
milliseconds watchIntervalFor(const ServeLimits& l) {
  // shutdown and acceptBackoffMax are not deadlines a session waits on, so they do not count; with
  // fastLimits() the shortest is 300 ms, giving a 75 ms tick.
  milliseconds shortest = std::min({l.header, l.request, l.idle, l.write, l.linger});
  // With the defaults the shortest limit is 5000 ms, a quarter is 1250 ms and the clamp cuts it to
  // 250 ms; limits of zero still tick every 1 ms instead of spinning.
  return std::clamp(shortest / 4, milliseconds(1), milliseconds(250));
}

}  // namespace

Listener::Impl::Impl(RouteTable r, std::string t, ServeLimits l)
    : routes(std::move(r)),
      token(std::move(t)),
      limits(l),
      acceptor(ioc),
      shutdownTimer(ioc),
      watchdog(ioc),
      watchInterval(watchIntervalFor(l)),
      acceptTimer(ioc) {
  // The router sees only the method and pattern of each stored route, in table order; it is built
  // in the body because the routes are moved into place first.
  std::vector<RouterEntry> entries;
  for (const auto& route : routes) {
    entries.push_back({route.method, route.pattern});
  }
  router.emplace(std::move(entries));
}

const std::string& Listener::Impl::date() {
  std::time_t now = std::time(nullptr);
  // Formats at most once per wall-clock second; the empty check makes the first call format even
  // when now equals the initial dateSecond.
  if (now != dateSecond || dateText.empty()) {
    dateSecond = now;
    dateText = httpDate(now);
  }
  return dateText;
}

void Listener::Impl::accept() {
  acceptor.async_accept(ioc, [this](error_code ec, tcp::socket socket) {
    // A stop closes the acceptor, so the pending accept completes here and the loop ends without
    // re-arming.
    if (stopping || !acceptor.is_open()) {
      return;
    }
    if (ec) {
      acceptFailed(ec);
      return;
    }
    // Logs the recovery only after a failed run, so a healthy listener logs nothing per
    // connection.
    if (acceptDelay.count() != 0) {
      base::logLine("api: accepting connections again");
      acceptDelay = milliseconds(0);
    }
    error_code ignored;
    // A socket refusing TCP_NODELAY is still served; the error is dropped on purpose.
    socket.set_option(tcp::no_delay(true), ignored);
    admit(std::move(socket));
    // Re-armed only after admit, so a single accept is pending at any time.
    accept();
  });
}

void Listener::Impl::admit(tcp::socket socket) {
  // With a limit of 4 and four connections already counted, the fifth is closed unread; the log
  // line is written once per run of refusals.
  if (unauthenticated >= limits.unauthenticated) {
    if (!overLimitLogged) {
      overLimitLogged = true;
      base::logLine("api: " + std::to_string(unauthenticated) +
                    " connections without a checked token; closing new ones");
    }
    error_code ignored;
    socket.close(ignored);
    return;
  }
  // The next admitted connection ends the run, so a later overflow logs again.
  overLimitLogged = false;
  std::make_shared<Session>(std::move(socket), *this)->start();
}

// Out of descriptors (EMFILE, ENFILE) or memory, the pending connection stays
// queued and the acceptor is ready again at once: retrying without a pause
// spins. Wait 5 ms, doubling up to the limit, as long as accepting fails.
void Listener::Impl::acceptFailed(const error_code& ec) {
  if (acceptDelay.count() == 0) {
    acceptDelay = milliseconds(5);
    base::logLine("api: accept: " + ec.message() + "; retrying with back-off");
  } else {
    // With the default cap of 1000 ms the waits are 5, 10, 20 … 640, then 1000 for as long as
    // failures go on; the max keeps a zero cap at 1 ms.
    acceptDelay = std::min(acceptDelay * 2, std::max(limits.acceptBackoffMax, milliseconds(1)));
  }
  acceptTimer.expires_after(acceptDelay);
  // beginStop cancels this timer, and a cancelled wait does not re-arm accept.
  acceptTimer.async_wait([this](error_code waitEc) {
    if (!waitEc && !stopping) {
      accept();
    }
  });
}

void Listener::Impl::watch() {
  watchdog.expires_after(watchInterval);
  watchdog.async_wait([this](error_code ec) {
    if (ec) {
      return;
    }
    auto now = Clock::now();
    // A session may leave the set while its deadline is enforced, so the loop walks a copy and
    // skips pointers already erased.
    std::vector<Session*> current(sessions.begin(), sessions.end());
    for (Session* s : current) {
      if (sessions.count(s)) {
        s->expireIfLate(now);
      }
    }
    // Once stopping with no sessions left, the watchdog stops re-arming so run() can run out of
    // work.
    if (stopping && sessions.empty()) {
      return;
    }
    watch();
  });
}

void Listener::Impl::beginStop() {
  // A second stop request, from a signal or another stop(), does nothing.
  if (stopping) {
    return;
  }
  stopping = true;
  error_code ec;
  // Closing completes the pending accept; its handler sees stopping and returns.
  acceptor.close(ec);
  acceptTimer.cancel();
  // Copy: closing a session may release it.
  std::vector<Session*> current(sessions.begin(), sessions.end());
  for (Session* s : current) {
    if (sessions.count(s)) {
      s->stopIfIdle();
    }
  }
  // Armed whether or not sessions remain; the last session to leave cancels it, otherwise its
  // expiry ends run() outright.
  shutdownTimer.expires_after(limits.shutdown);
  shutdownTimer.async_wait([this](error_code ec) {
    if (ec) {
      return;  // cancelled: every request finished
    }
    // A connection still lingering has had its reply.
    finishedInTime = pool.busy() == 0 && std::none_of(sessions.begin(), sessions.end(),
                                                      [](Session* s) { return s->busy(); });
    ioc.stop();
  });
  // With no sessions, no sessionGone call would come, so both timers are cancelled here.
  if (sessions.empty()) {
    shutdownTimer.cancel();
    watchdog.cancel();
  }
}

void Listener::Impl::sessionGone(Session* s) {
  // Set by Impl's destructor: sessions released while the I/O context is destroyed must not touch
  // the set or the timers.
  if (tearingDown) {
    return;
  }
  sessions.erase(s);
  // The last session leaving during a stop removes the remaining work, so run() returns without
  // waiting out the shutdown limit.
  if (stopping && sessions.empty()) {
    shutdownTimer.cancel();
    watchdog.cancel();
  }
}

Listener::Listener(RouteTable routes, std::string token, ServeLimits limits)
    : impl_(std::make_unique<Impl>(std::move(routes), std::move(token), limits)) {}

Listener::~Listener() = default;

void Listener::setObserver(RequestObserver* observer) { impl_->observer = observer; }

base::Result<void> Listener::bind(const std::string& addr) {
  auto fail = [&](std::string_view op, const error_code& ec) {
    return base::fail(
        base::Error::external("listen tcp " + addr + ": " + std::string(op) + ": " + ec.message()));
  };
  // The rules start-up validated the address with; the host comes back
  // without the brackets of an IPv6 address.
  auto split = base::splitHostPort(addr);
  // A malformed address fails here with splitHostPort's own error, wrapped with the listen prefix.
  if (!split) {
    return base::fail(split.error().wrap("listen tcp " + addr));
  }
  const auto& [host, port] = *split;
  tcp::endpoint ep;
  error_code ec;
  // An empty host binds the IPv6 wildcard; together with v6_only(false) below it also takes IPv4
  // clients.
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
    // A named host prefers its first IPv4 result and falls back to the first result of any family.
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
  // Both options are set before bind, since they only affect binding that comes after them.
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

uint16_t Listener::port() const {
  error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  // An acceptor that is not bound yields 0 instead of an error.
  return ec ? 0 : ep.port();
}

bool Listener::serve() {
  impl_->accept();
  impl_->watch();
  for (;;) {
    // The last net under the sessions' own catches: an exception thrown out
    // of a completion handler ends that handler only, and the connection it
    // served is closed when its session is released.
    try {
      // run() returns only when the context has no work left or ioc.stop() was called; a throw
      // resumes the loop with the remaining handlers.
      impl_->ioc.run();
      break;
    } catch (const std::exception& e) {
      base::logLine(std::string("api: connection failed: ") + e.what());
    }
  }
  // finishedInTime stays true unless the shutdown timer fired, and workers may still be busy even
  // then.
  return impl_->finishedInTime && impl_->pool.busy() == 0;
}

void Listener::stop() {
  Impl* impl = impl_.get();
  // Posting runs beginStop on the I/O thread; posted before serve(), it waits in the queue until
  // run() starts.
  asio::post(impl->ioc, [impl] { impl->beginStop(); });
}

void Listener::adopt(int fd) {
  Impl* impl = impl_.get();
  asio::post(impl->ioc, [impl, fd] {
    tcp::socket socket(impl->ioc);
    error_code ec;
    // The socket's family does not matter to a session: it only reads,
    // writes and shuts down.
    socket.assign(tcp::v4(), fd, ec);
    // On failure nothing owns fd yet, so it is closed directly.
    if (ec) {
      ::close(fd);
      return;
    }
    if (impl->stopping) {
      return;  // the socket closes here
    }
    impl->admit(std::move(socket));
  });
}

bool Listener::serveUntilSignal() {
  // The signal wait is queued on the same context, so beginStop runs on the I/O thread like a
  // posted stop.
  asio::signal_set signals(impl_->ioc, SIGINT, SIGTERM);
  signals.async_wait([this](error_code ec, int) {
    if (!ec) {
      impl_->beginStop();
    }
  });
  return serve();
}

}  // namespace agent::api
