// The real listener on a loopback port with stand-in handlers and millisecond
// limits: the frame's rules, deadlines, lingering close and graceful stop.
#include "agent/api/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <regex>
#include <stdexcept>
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "base/version.h"

namespace agent::api {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// get() and the default of withBody() send this header, so most requests pass the token check
// unless a case leaves it out.
const std::string kToken = "secret-token";
const std::string kAuth = "Authorization: Bearer " + kToken + "\r\n";
const std::string kInvalidJSON = "{\"error\":\"invalid JSON\"}\n";
// Per-route body limits: 16 MiB (16777216 bytes), 2 MiB (2097152 bytes) and 1024 bytes.
constexpr size_t kChinaLimit = 16 << 20;
constexpr size_t kCertLimit = 2 << 20;
constexpr size_t kSmallLimit = 1024;

// One reply as read off the wire.
struct Answer {
  // Stays 0 when no reply head was read, or when the status line is shorter than twelve
  // characters.
  int status = 0;
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  // Filled by fill(): "timed out", "closed" or a recv error.
  std::string error;  // why no complete reply was read

  // Matches the name without regard to case and returns the first value; an absent field and an
  // empty one both give "".
  std::string field(std::string_view name) const {
    for (const auto& [k, v] : fields) {
      if (base::equalFoldASCII(k, name)) {
        return v;
      }
    }
    return "";
  }
  // Counts repeated fields, so a test can require that a field appears exactly once.
  size_t count(std::string_view name) const {
    size_t n = 0;
    for (const auto& [k, v] : fields) {
      n += base::equalFoldASCII(k, name) ? 1 : 0;
    }
    return n;
  }
};

// A blocking TCP client that writes raw bytes and reads replies.
class Client {
 public:
  // receiveBuffer: a socket receive buffer size to ask for, 0 for the default.
  explicit Client(uint16_t port, int receiveBuffer = 0) : Client(port, receiveBuffer, false) {
    // Failures are recorded instead of thrown; callers check ok() before they rely on the
    // connection.
    connect();
  }
  // A client whose socket exists but which connects only on connect().
  static std::unique_ptr<Client> unconnected(uint16_t port) {
    // The socket's descriptor exists before connect, which lets a test create it and then use up
    // every other descriptor.
    return std::unique_ptr<Client>(new Client(port, 0, false));
  }
  void connect() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A socket that failed to open also reports "connect:", with errno still holding the socket()
    // failure.
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      error_ = std::string("connect: ") + strerror(errno);
    }
  }
  ~Client() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // Writes all of data; false (with error()) when the server reset or closed.
  bool send(std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error rather than a SIGPIPE that
      // would end the test process; the loop covers partial writes.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        error_ = std::string("send: ") + strerror(errno);
        return false;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // Reads one reply; head: the reply to a HEAD request, whose body is not sent.
  Answer read(milliseconds timeout = 3000ms, bool head = false) {
    Answer a;
    // A single deadline covers the head and the body together, so a slow body uses up time the
    // head did not need.
    auto deadline = Clock::now() + timeout;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(deadline, &a.error)) {
        return a;
      }
    }
    std::string_view head_text(buf_.data(), end);
    size_t eol = head_text.find("\r\n");
    a.statusLine = std::string(head_text.substr(0, eol));
    if (a.statusLine.size() >= 12) {
      // In "HTTP/1.1 404 Not Found" the code starts at byte 9, and atoi reads "404" and stops at
      // the space.
      a.status = std::atoi(a.statusLine.c_str() + 9);
    }
    if (eol != std::string_view::npos) {
      // Lines without a colon are dropped, and values are trimmed like the server's own parsing.
      for (std::string_view line : base::split(head_text.substr(eol + 2), '\n')) {
        if (!line.empty() && line.back() == '\r') {
          line.remove_suffix(1);
        }
        size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
          a.fields.emplace_back(std::string(line.substr(0, colon)),
                                std::string(base::trimSpace(line.substr(colon + 1))));
        }
      }
    }
    // Only this reply is consumed; bytes of pipelined replies after it stay in buf_ for the next
    // read.
    buf_.erase(0, end + 4);
    // An interim 1xx reply has no body, so the caller reads again for the final one.
    if (a.status >= 100 && a.status < 200) {
      return a;
    }
    // A missing Content-Length parses as 0; for HEAD the announced length is ignored because no
    // body bytes follow.
    size_t length = head ? 0 : std::strtoul(a.field("Content-Length").c_str(), nullptr, 10);
    while (buf_.size() < length) {
      if (!fill(deadline, &a.error)) {
        return a;
      }
    }
    a.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return a;
  }

  // True when the server closes (or resets) the connection within timeout;
  // every byte that arrives before is kept in received().
  bool closedWithin(milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    std::string why;
    // Drains until a read fails, so received() ends up holding every byte the server sent before
    // it closed.
    while (fill(deadline, &why)) {
    }
    // A reset reports a recv error rather than "timed out", so it counts as closed too.
    return why != "timed out";
  }
  const std::string& received() const { return buf_; }
  int fd() const { return fd_; }

 private:
  // The unused bool only tells this constructor apart from the public one; the receive buffer is
  // sized before connect, while the window is still unset.
  Client(uint16_t port, int receiveBuffer, bool) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && receiveBuffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
  }
  uint16_t port_;

  bool fill(Clock::time_point deadline, std::string* why) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    pollfd p{fd_, POLLIN, 0};
    // A poll error and a poll timeout are both reported as "timed out", and so is an exhausted
    // deadline that never polls.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      *why = "timed out";
      return false;
    }
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // recv returning 0 is an orderly close; a negative result is a reset or another error.
    if (n <= 0) {
      *why = n == 0 ? "closed" : std::string("recv: ") + strerror(errno);
      return false;
    }
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string error_;
  std::string buf_;
};

// Plain-text reply used by the handlers below; the status is whatever Reply's default is.
Reply textReply(std::string body) {
  Reply r;
  r.contentType = "text/plain; charset=utf-8";
  r.body = std::move(body);
  return r;
}

// A handler that reads a body: its size, or the decoding failure every real
// handler answers when the read failed.
Reply bodySize(const Request& req) {
  if (req.bodyFailed) {
    return errorReply(400, "invalid JSON");
  }
  return textReply(std::to_string(req.body.size()));
}

// Short deadlines keep the timeout tests fast; write keeps its 60 s default, and the shortest
// limit of 300 ms gives a 75 ms watchdog tick.
ServeLimits fastLimits() {
  ServeLimits l;
  l.header = 300ms;
  l.request = 600ms;
  l.idle = 300ms;
  l.shutdown = 300ms;
  l.linger = 2000ms;
  l.acceptBackoffMax = 20ms;
  return l;
}

class ListenerTest : public ::testing::Test {
 protected:
  // Stops on teardown too, so a failing test does not leave serve() running on its thread.
  ~ListenerTest() override { stop(); }

  void start(ServeLimits limits = fastLimits()) {
    // The routes whose only difference from a twin is a trailing true are the ones the tests label
    // as running on the I/O thread; reload blocks until release() so that a request can be held
    // active.
    RouteTable routes = {
        {"GET", "/api/v1/ping", 0, [](const Request&) { return textReply("pong"); }, true},
        {"GET", "/api/v1/routes/{domain}/conf", 0,
         [](const Request& r) {
           return textReply(std::string(r.param("domain")) + " " + r.query);
         }},
        {"PUT", "/api/v1/china-cidr", kChinaLimit, bodySize},
        {"POST", "/api/v1/certs", kCertLimit, bodySize},
        {"POST", "/api/v1/frps/action", kSmallLimit, bodySize, true},
        {"GET", "/api/v1/throw", 0,
         [](const Request&) -> Reply { throw std::runtime_error("handler bug"); }},
        {"GET", "/api/v1/throw-inline", 0,
         [](const Request&) -> Reply { throw std::runtime_error("handler bug"); }, true},
        {"GET", "/api/v1/log", 0,
         [](const Request&) {
           base::logLine("logged on a worker");
           return textReply("logged");
         }},
        {"GET", "/api/v1/log-inline", 0,
         [](const Request&) {
           base::logLine("logged on the I/O thread");
           return textReply("logged");
         },
         true},
        {"POST", "/api/v1/nginx/reload", 0,
         [this](const Request&) {
           // Signals entered_ before blocking, so a test can wait until the request is really
           // inside its handler.
           entered_.count_down();
           release_.wait();
           return textReply("reloaded");
         }},
    };
    listener_ = std::make_unique<Listener>(std::move(routes), kToken, limits);
    // Port 0 makes the system pick a free port; port() then reads it back.
    auto bound = listener_->bind("127.0.0.1:0");
    ASSERT_TRUE(bound) << bound.error().message();
    port_ = listener_->port();
    ASSERT_NE(port_, 0);
    // serve() blocks, so it runs on its own thread and served_ carries its result back.
    served_ = std::async(std::launch::async, [this] { return listener_->serve(); });
  }

  // Asks the listener to stop and returns what serve() returned.
  bool stop() {
    // Returns false with no listener, whether never started or already stopped, which makes the
    // destructor's call harmless after an explicit stop().
    if (!listener_) {
      return false;
    }
    listener_->stop();
    // Releasing before destruction matters: destroying the listener joins the worker pool, which
    // would wait for ever on a handler still blocked in reload.
    release();
    bool inTime = served_.get();
    listener_.reset();
    return inTime;
  }

  // One request on its own connection.
  Answer ask(const std::string& raw, bool head = false) {
    // A fresh connection per request keeps one case's connection state from reaching the next.
    Client c(port_);
    EXPECT_TRUE(c.ok()) << c.error();
    c.send(raw);
    return c.read(3000ms, head);
  }

  uint16_t port_ = 0;
  std::unique_ptr<Listener> listener_;
  std::future<bool> served_;
  // Lets the blocking handler return.
  void release() {
    // Only the first call counts down; a latch already at zero must not be counted down again.
    if (!released_.exchange(true)) {
      release_.count_down();
    }
  }

  std::latch entered_{1};
  std::latch release_{1};
  std::atomic<bool> released_{false};
};

std::string get(const std::string& target, const std::string& extra = "") {
  // Authorized GET with a Host field; extra fields go right before the blank line that ends the
  // head.
  return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + kAuth + extra + "\r\n";
}

std::string withBody(const std::string& method, const std::string& target, const std::string& body,
                     const std::string& extra = kAuth) {
  return method + " " + target + " HTTP/1.1\r\nHost: x\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string chunked(const std::string& body, const std::string& trailer = "") {
  std::string out;
  // Splits the body into chunks of 100000 bytes with hex sizes; "{}" becomes
  // "2\r\n{}\r\n0\r\n\r\n", and a trailer goes between the last chunk and the closing blank line.
  for (size_t off = 0; off < body.size(); off += 100000) {
    std::string part = body.substr(off, 100000);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size + part + "\r\n";
  }
  return out + "0\r\n" + trailer + "\r\n";
}

std::string chunkedPut(const std::string& target, const std::string& encoded,
                       const std::string& method = "PUT") {
  // The encoded body is passed as it stands, so a case can send malformed chunk framing.
  return method + " " + target + " HTTP/1.1\r\nHost: x\r\n" + kAuth +
         "Transfer-Encoding: chunked\r\n\r\n" + encoded;
}

// A fresh connection still answered shows the listener survived whatever came before it.
void expectServing(uint16_t port) {
  Client c(port);
  ASSERT_TRUE(c.ok()) << c.error();
  c.send(get("/api/v1/ping"));
  Answer a = c.read();
  EXPECT_EQ(a.status, 200) << a.error;
  EXPECT_EQ(a.body, "pong");
}

TEST_F(ListenerTest, OversizedHeaderFieldsAreRefusedAndServingGoesOn) {
  start();
  // A 65533-byte value passes and a 65534-byte value or name is refused, marking where the
  // per-field limit lies.
  const std::string big(65534, 'v');
  struct Case {
    const char* label;
    std::string request;
    int status;
  } cases[] = {
      {"field value of 65533 bytes", get("/api/v1/ping", "X-Pad: " + big.substr(1) + "\r\n"), 200},
      {"field value of 65534 bytes", get("/api/v1/ping", "X-Pad: " + big + "\r\n"), 431},
      {"field name of 65534 bytes", get("/api/v1/ping", big + ": 1\r\n"), 431},
      {"header over its limit", get("/api/v1/ping", std::string(1 << 20, 'a') + ": 1\r\n"), 431},
      {"unauthenticated", "GET /api/v1/ping HTTP/1.1\r\nHost: x\r\nX-Pad: " + big + "\r\n\r\n",
       431},
      {"trailer field of 65534 bytes",
       chunkedPut("/api/v1/china-cidr", chunked("{}", "X-Trailer: " + big + "\r\n")), 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Answer a = ask(c.request);
    EXPECT_EQ(a.status, c.status) << a.error;
    // A 431 reply is plain text and closes the connection, because the rest of the oversized
    // header is never parsed.
    if (c.status == 431) {
      EXPECT_EQ(a.body, "431 Request Header Fields Too Large");
      EXPECT_EQ(a.field("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(a.field("Connection"), "close");
    }
    if (c.status == 400) {
      EXPECT_EQ(a.body, kInvalidJSON);
    }
    expectServing(port_);
  }
}

TEST_F(ListenerTest, ThrowingHandlerGets500AndTheConnectionCloses) {
  start();
  for (const char* target : {"/api/v1/throw", "/api/v1/throw-inline"}) {
    SCOPED_TRACE(target);
    Client c(port_);
    // The ping is pipelined behind the throwing request to show that nothing after a 500 is
    // answered on that connection.
    c.send(get(target) + get("/api/v1/ping"));
    Answer a = c.read();
    EXPECT_EQ(a.status, 500) << a.error;
    EXPECT_EQ(a.body, "{\"error\":\"internal error\"}\n");
    EXPECT_EQ(a.field("Connection"), "close");
    // The pipelined ping is not answered on this connection.
    EXPECT_TRUE(c.closedWithin(2000ms));
    // received() is empty only if no byte of a second reply arrived before the close.
    EXPECT_EQ(c.received(), "");
    expectServing(port_);
  }
}

TEST_F(ListenerTest, EachRouteLimitIsTheOnlyBodyLimit) {
  start();
  struct Case {
    const char* label;
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {"1.5 MiB under a 2 MiB limit", withBody("POST", "/api/v1/certs", std::string(3 << 19, 'a')),
       200, std::to_string(3 << 19)},
      {"exactly the limit", withBody("POST", "/api/v1/certs", std::string(kCertLimit, 'a')), 200,
       std::to_string(kCertLimit)},
      {"one byte over", withBody("POST", "/api/v1/certs", std::string(kCertLimit + 1, 'a')), 400,
       kInvalidJSON},
      {"exactly the limit, chunked",
       chunkedPut("/api/v1/certs", chunked(std::string(kCertLimit, 'a')), "POST"), 200,
       std::to_string(kCertLimit)},
      {"one byte over, chunked",
       chunkedPut("/api/v1/certs", chunked(std::string(kCertLimit + 1, 'a')), "POST"), 400,
       kInvalidJSON},
      {"small limit", withBody("POST", "/api/v1/frps/action", std::string(kSmallLimit, 'a')), 200,
       std::to_string(kSmallLimit)},
      {"small limit, one byte over",
       withBody("POST", "/api/v1/frps/action", std::string(kSmallLimit + 1, 'a')), 400,
       kInvalidJSON},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Answer a = ask(c.request);
    EXPECT_EQ(a.status, c.status) << a.error;
    EXPECT_EQ(a.body, c.body);
  }
}

// The client writes its whole request before it reads: a reset from the
// server would fail the write or the read.
TEST_F(ListenerTest, ClientStillSendingReadsTheReplyToAnUnreadBody) {
  start();
  struct Case {
    const char* label;
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {"17 MiB to a 16 MiB route",
       withBody("PUT", "/api/v1/china-cidr", std::string(17 << 20, '1')), 400, kInvalidJSON},
      {"2 MiB without a token",
       withBody("PUT", "/api/v1/china-cidr", std::string(2 << 20, '1'), ""), 401,
       "{\"error\":\"unauthorized\"}\n"},
      {"2 MiB to an unknown path", withBody("PUT", "/api/v1/nope", std::string(2 << 20, '1')), 404,
       "404 page not found\n"},
      {"2 MiB to a known path with another method",
       withBody("DELETE", "/api/v1/ping", std::string(2 << 20, '1')), 405, "Method Not Allowed\n"},
      {"2 MiB to a route without a body",
       withBody("GET", "/api/v1/ping", std::string(2 << 20, '1')), 200, "pong"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Client client(port_);
    ASSERT_TRUE(client.send(c.request)) << client.error();
    Answer a = client.read();
    EXPECT_EQ(a.status, c.status) << a.error;
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.field("Connection"), "close");
    // The connection ends after the reply in every case, since an unread body cannot be skipped to
    // reach the next request.
    EXPECT_TRUE(client.closedWithin(2000ms));
  }
}

TEST_F(ListenerTest, LingeringCloseEndsAtItsByteLimit) {
  ServeLimits limits = fastLimits();
  // Draining stops after 1 MiB, far short of the 64 MiB the client tries to send.
  limits.lingerBytes = 1 << 20;
  start(limits);
  Client c(port_);
  // Announced 64 MiB, refused at once; the server stops reading long before
  // the client would stop sending.
  std::string head = "PUT /api/v1/china-cidr HTTP/1.1\r\nHost: x\r\n" + kAuth +
                     "Content-Length: " + std::to_string(64 << 20) + "\r\n\r\n";
  ASSERT_TRUE(c.send(head));
  std::string block(1 << 20, 'x');
  bool failed = false;
  for (int i = 0; i < 64 && !failed; ++i) {
    // Once draining stops and the server closes, a later block fails with a reset or a broken pipe
    // and ends the loop.
    failed = !c.send(block);
  }
  EXPECT_TRUE(failed) << "the server read all 64 MiB";
}

TEST_F(ListenerTest, LingeringCloseEndsAtItsTimeLimit) {
  ServeLimits limits = fastLimits();
  limits.linger = 100ms;
  start(limits);
  Client c(port_);
  // Unknown paths are answered 404 before any token check, with 999 of the announced 1000 body
  // bytes never sent.
  ASSERT_TRUE(c.send("PUT /api/v1/nope HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n{"));
  // The client neither sends the rest nor closes: the server closes after the
  // linger time.
  Answer a = c.read();
  EXPECT_EQ(a.status, 404) << a.error;
  EXPECT_TRUE(c.closedWithin(2000ms));
}

TEST_F(ListenerTest, AcceptBacksOffWhileNoDescriptorIsFree) {
  start();
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Capturing stderr collects the listener's log lines, which the test counts at the end.
  testing::internal::CaptureStderr();
  int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  rlimit low = saved;
  // The descriptor limit is set just above probe, so only a handful of descriptors remain to be
  // taken by dup.
  low.rlim_cur = static_cast<rlim_t>(probe) + 16;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // The client's socket is made first, so no descriptor has to be freed for
  // it. Another thread of this process may hold a descriptor for a moment
  // while they are taken; whatever it gives back is taken too, until a pause
  // frees nothing.
  auto client = Client::unconnected(port_);
  ASSERT_GE(client->fd(), 0);
  std::vector<int> hogs{probe};
  for (bool took = true; took;) {
    took = false;
    // dup takes the lowest free descriptor until the limit is reached; the outer loop repeats
    // after a pause while any were gained.
    for (int fd; (fd = ::dup(probe)) >= 0; took = true) {
      hogs.push_back(fd);
    }
    std::this_thread::sleep_for(20ms);
  }
  // The server has no descriptor left for the connection.
  Client& c = *client;
  // The kernel completes the handshake and queues the connection in the backlog although the
  // server cannot accept it.
  c.connect();
  ASSERT_TRUE(c.ok()) << c.error();
  ASSERT_TRUE(c.send(get("/api/v1/ping")));

  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  auto wallStart = Clock::now();
  std::this_thread::sleep_for(400ms);
  ::getrusage(RUSAGE_SELF, &after);
  auto wall = Clock::now() - wallStart;
  // User and system time, each summed from its seconds and microseconds parts.
  auto cpu = [](const rusage& r) {
    return std::chrono::seconds(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           std::chrono::microseconds(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
  };

  // Restoring descriptors lets the next retry accept, so the queued ping gets its answer.
  for (int fd : hogs) {
    ::close(fd);
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
  Answer a = c.read();
  std::string log = testing::internal::GetCapturedStderr();

  // Spinning on accept would use the whole interval.
  EXPECT_LT(cpu(after) - cpu(before), wall / 4);
  EXPECT_EQ(a.status, 200) << a.error;
  EXPECT_EQ(a.body, "pong");
  std::regex failed("api: accept: [^\n]*retrying with back-off\n");
  // The failure is logged once per run of failures, only when acceptDelay goes from 0 to 5 ms.
  EXPECT_EQ(
      std::distance(std::sregex_iterator(log.begin(), log.end(), failed), std::sregex_iterator()),
      1)
      << log;
  EXPECT_NE(log.find("api: accepting connections again"), std::string::npos) << log;
}

TEST_F(ListenerTest, Conformance) {
  start();
  const std::string ping = "GET /api/v1/ping HTTP/1.1\r\nHost: x\r\n" + kAuth;
  struct Case {
    const char* label;
    std::string request;
    std::string statusLine;
    std::string body;  // checked when not empty
  } cases[] = {
      {"absolute form",
       "GET http://127.0.0.1:7700/api/v1/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kAuth + "\r\n",
       "HTTP/1.1 200 OK", "pong"},
      {"absolute form keeps the query",
       "GET HTTP://h/api/v1/routes/a.test/conf?x=1 HTTP/1.1\r\nHost: h\r\n" + kAuth + "\r\n",
       "HTTP/1.1 200 OK", "a.test x=1"},
      {"absolute form, unclean path", "GET http://h//api/v1/ping HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently", ""},
      {"asterisk form", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"relative target", "GET api/v1/ping HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request",
       ""},
      {"no Host", "GET /api/v1/ping HTTP/1.1\r\n" + kAuth + "\r\n", "HTTP/1.1 400 Bad Request",
       "400 Bad Request: missing required Host header"},
      {"two Host fields", ping + "Host: y\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "400 Bad Request: too many Host headers"},
      {"HTTP/1.0 without Host", "GET /api/v1/ping HTTP/1.0\r\n" + kAuth + "\r\n", "HTTP/1.0 200 OK",
       "pong"},
      {"HTTP/1.0 ignores 100-continue",
       "POST /api/v1/frps/action HTTP/1.0\r\n" + kAuth +
           "Expect: 100-continue\r\nContent-Length: 2\r\n\r\n{}",
       "HTTP/1.0 200 OK", "2"},
      {"other expectation", ping + "Expect: something\r\n\r\n", "HTTP/1.1 417 Expectation Failed",
       ""},
      {"HTTP/1.2", "GET /api/v1/ping HTTP/1.2\r\nHost: x\r\n" + kAuth + "\r\n", "HTTP/1.1 200 OK",
       "pong"},
      {"HTTP/1.9", "GET /api/v1/ping HTTP/1.9\r\nHost: x\r\n" + kAuth + "\r\n", "HTTP/1.1 200 OK",
       "pong"},
      {"HTTP/2.0", "GET /api/v1/ping HTTP/2.0\r\nHost: x\r\n\r\n",
       "HTTP/1.1 505 HTTP Version Not Supported", ""},
      {"unknown transfer coding",
       "PUT /api/v1/china-cidr HTTP/1.1\r\nHost: x\r\n" + kAuth +
           "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunked("{}"),
       "HTTP/1.1 501 Not Implemented", ""},
      {"two Transfer-Encoding fields",
       "PUT /api/v1/china-cidr HTTP/1.1\r\nHost: x\r\n" + kAuth +
           "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked("{}"),
       "HTTP/1.1 400 Bad Request", ""},
      {"chunk size zz", chunkedPut("/api/v1/china-cidr", "zz\r\n{}\r\n0\r\n\r\n"),
       "HTTP/1.1 400 Bad Request", kInvalidJSON},
      {"chunk size of 18 hex digits",
       chunkedPut("/api/v1/china-cidr", "ffffffffffffffffff\r\n{}\r\n0\r\n\r\n"),
       "HTTP/1.1 400 Bad Request", kInvalidJSON},
      {"chunk size over the limit", chunkedPut("/api/v1/china-cidr", "ffffffffffffffff\r\n"),
       "HTTP/1.1 400 Bad Request", kInvalidJSON},
      {"chunk line never ending",
       chunkedPut("/api/v1/china-cidr", "2;" + std::string(2 << 20, 'e')),
       "HTTP/1.1 400 Bad Request", kInvalidJSON},
      {"differing Content-Length fields",
       "PUT /api/v1/china-cidr HTTP/1.1\r\nHost: x\r\n" + kAuth +
           "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}",
       "HTTP/1.1 400 Bad Request", ""},
      {"Content-Length and Transfer-Encoding",
       "PUT /api/v1/china-cidr HTTP/1.1\r\nHost: x\r\n" + kAuth +
           "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked("{}"),
       "HTTP/1.1 400 Bad Request", ""},
      {"malformed request line", "GET\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"bad escape in the path", "GET /api/v1/routes/a%zz/conf HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request", ""},
      {"unknown path without a token", "GET /api/v1/nope HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 404 Not Found", "404 page not found\n"},
      {"wrong method without a token", "POST /api/v1/ping HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed", "Method Not Allowed\n"},
      {"no token", "GET /api/v1/ping HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 401 Unauthorized",
       "{\"error\":\"unauthorized\"}\n"},
  };
  const std::regex imfFixdate(
      R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Answer a = ask(c.request);
    EXPECT_EQ(a.statusLine, c.statusLine) << a.error;
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body);
    }
    // Each reply, refusals included, must carry exactly one Date in the fixed IMF form.
    EXPECT_EQ(a.count("Date"), 1u);
    EXPECT_TRUE(std::regex_match(a.field("Date"), imfFixdate)) << a.field("Date");
    // Content-Length must equal the bytes read, so a reply without the field would fail here, as
    // "" is not "0".
    EXPECT_EQ(a.field("Content-Length"), std::to_string(a.body.size()));
  }
}

// The 100 interim reply is sent only once the token and the announced length have passed;
// otherwise the final refusal takes its place.
TEST_F(ListenerTest, ExpectContinueComesOnlyAfterTheTokenAndTheLimitCheck) {
  start();
  struct Case {
    const char* label;
    std::string head;
    int status;  // the first reply
  } cases[] = {
      {"authorized, within the limit",
       "POST /api/v1/frps/action HTTP/1.1\r\nHost: x\r\n" + kAuth +
           "Expect: 100-continue\r\nContent-Length: 2\r\n\r\n",
       100},
      {"no token",
       "POST /api/v1/frps/action HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
       "Content-Length: 2\r\n\r\n",
       401},
      {"over the limit",
       "POST /api/v1/frps/action HTTP/1.1\r\nHost: x\r\n" + kAuth +
           "Expect: 100-continue\r\nContent-Length: 5000\r\n\r\n",
       400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Client client(port_);
    client.send(c.head);
    // read() returns the interim 1xx reply on its own, with no body.
    Answer a = client.read();
    EXPECT_EQ(a.status, c.status) << a.error;
    if (c.status == 100) {
      // The body is sent only after the 100, as a client that honours the expectation would send
      // it.
      client.send("{}");
      a = client.read();
      EXPECT_EQ(a.status, 200) << a.error;
      EXPECT_EQ(a.body, "2");
    }
  }
}

TEST_F(ListenerTest, PipelinedRequestsAreAnsweredInOrderOnOneConnection) {
  start();
  Client c(port_);
  // Five requests in one write; each read() below takes one reply in order from what the client
  // has buffered.
  c.send(get("/api/v1/routes/a.test/conf") + "HEAD /api/v1/ping HTTP/1.1\r\nHost: x\r\n" + kAuth +
         "\r\n" + withBody("POST", "/api/v1/frps/action", "{\"a\":1}") + get("/api/v1/nope") +
         get("/api/v1/ping"));
  Answer a = c.read();
  // The query is empty, so the handler's reply ends with the space that separates it.
  EXPECT_EQ(a.body, "a.test ") << a.error;
  // A HEAD reply announces the GET body's length, yet sends no body bytes.
  a = c.read(3000ms, true);
  EXPECT_EQ(a.status, 200) << a.error;
  EXPECT_EQ(a.field("Content-Length"), "4");  // HEAD announces the GET body
  a = c.read();
  // The POST body "{\"a\":1}" is seven bytes long.
  EXPECT_EQ(a.body, "7") << a.error;
  a = c.read();
  EXPECT_EQ(a.status, 404) << a.error;
  a = c.read();
  EXPECT_EQ(a.body, "pong") << a.error;
  // No Connection field on the last reply means the connection is kept alive.
  EXPECT_EQ(a.field("Connection"), "");
  // Nothing follows, and the connection stays open.
  EXPECT_FALSE(c.closedWithin(50ms));
  EXPECT_EQ(c.received(), "");
}

TEST_F(ListenerTest, Deadlines) {
  start();
  struct Case {
    const char* label;
    std::string sent;  // then nothing more
    milliseconds limit;
  } cases[] = {
      {"connection without a request", "", fastLimits().header},
      {"header never finished", "GET /api/v1/ping HTTP/1.1\r\nHost: x\r\n", fastLimits().header},
      {"body never finished",
       "POST /api/v1/frps/action HTTP/1.1\r\nHost: x\r\n" + kAuth + "Content-Length: 10\r\n\r\n{",
       fastLimits().request},
      {"idle after a reply", get("/api/v1/ping"), fastLimits().idle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Client client(port_);
    auto started = Clock::now();
    client.send(c.sent);
    // 1500 ms of slack for the watchdog tick and scheduling; the lower bound below keeps an early
    // close from passing.
    EXPECT_TRUE(client.closedWithin(c.limit + 1500ms));
    auto took = Clock::now() - started;
    EXPECT_GE(took, c.limit - 10ms);
    // No JSON reply for a request cut off.
    EXPECT_EQ(client.received().find('{'), std::string::npos) << client.received();
  }
}

TEST_F(ListenerTest, ClientThatStopsReadingIsDroppedAfterTheWriteLimit) {
  ServeLimits limits = fastLimits();
  limits.idle = 30s;  // an open connection outlives the test unless the write limit ends it
  limits.write = 200ms;
  start(limits);
  // A 4096-byte receive buffer keeps the client's side of the connection from absorbing the
  // replies.
  Client c(port_, 4096);
  // Pipelined requests for large replies, more than the socket buffers hold;
  // the client reads nothing until long after the write limit.
  const std::string request = get("/api/v1/routes/a.test/conf?" + std::string(60000, 'q'));
  constexpr int kRequests = 200;
  // The sends run on a thread because they block once the server stops reading while its own
  // writes stall; the close later fails them and ends the loop.
  std::thread sender([&] {
    for (int i = 0; i < kRequests && c.send(request); ++i) {
    }
  });
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(c.closedWithin(3000ms));
  sender.join();
  // Everything received arrived through closedWithin, and being under half the request bytes shows
  // the server stopped writing long before the last reply.
  EXPECT_LT(c.received().size(), kRequests * request.size() / 2);
  expectServing(port_);
}

TEST_F(ListenerTest, SlowClientDoesNotHoldOthersUp) {
  start();
  Client slow(port_);
  // A head never finished holds only its own connection until the header deadline.
  slow.send("GET /api/v1/ping HTTP/1.1\r\n");
  expectServing(port_);
  Client keep(port_);
  keep.send(get("/api/v1/ping"));
  EXPECT_EQ(keep.read().status, 200);
  keep.send(get("/api/v1/ping"));
  EXPECT_EQ(keep.read().status, 200);
}

// Connections without a checked token beyond the limit are closed at once; a
// connection whose token was checked no longer counts, so it is still served.
TEST_F(ListenerTest, UnauthenticatedConnectionsBeyondTheLimitAreClosed) {
  ServeLimits limits = fastLimits();
  limits.header = 30000ms;  // the idle connections must outlive the test
  limits.idle = 30000ms;
  limits.unauthenticated = 4;
  start(limits);
  // An authenticated connection no longer counts against the limit of 4, so it takes no slot.
  Client trusted(port_);
  ASSERT_TRUE(trusted.send(get("/api/v1/ping")));
  ASSERT_EQ(trusted.read().status, 200);

  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 4 + 2; ++i) {
    idle.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(idle.back()->ok()) << idle.back()->error();
  }
  // Accepted in order: the last two are over the limit.
  EXPECT_TRUE(idle[4]->closedWithin(3000ms));
  EXPECT_TRUE(idle[5]->closedWithin(3000ms));
  ASSERT_TRUE(trusted.send(get("/api/v1/ping")));
  EXPECT_EQ(trusted.read().status, 200);

  // One that presents its token leaves the count and makes room.
  ASSERT_TRUE(idle[0]->send(get("/api/v1/ping")));
  EXPECT_EQ(idle[0]->read().status, 200);
  Client late(port_);
  ASSERT_TRUE(late.send(get("/api/v1/ping")));
  EXPECT_EQ(late.read().status, 200);
}

TEST_F(ListenerTest, AdoptedSocketIsServedLikeAnAcceptedOne) {
  start();
  int pair[2];
  // A Unix stream pair is adopted although the listener assigns it as TCP; a session only reads,
  // writes and shuts down.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  listener_->adopt(pair[1]);
  std::string request = get("/api/v1/ping");
  ASSERT_EQ(::send(pair[0], request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  ::shutdown(pair[0], SHUT_WR);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::recv(pair[0], buf, sizeof buf, 0)) > 0;) {
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(pair[0]);
  // The first 17 bytes are the status line with its CRLF, and the body "pong" ends the stream.
  EXPECT_EQ(got.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(got.substr(got.size() - 4), "pong");
}

// The address forms start-up accepts bind, and a client of that family
// reaches the port; the forms it refuses are refused here with its reasons.
TEST(ListenerBind, AddressForms) {
  struct Case {
    const char* label;
    const char* addr;
    int family;  // the family a client connects with
  } cases[] = {
      {"IPv4 loopback", "127.0.0.1:0", AF_INET},
      {"IPv6 loopback in brackets", "[::1]:0", AF_INET6},
      {"empty host: every address, IPv4 too", ":0", AF_INET},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // No serve() runs: the connect below succeeds because the listen backlog completes it.
    Listener l({}, kToken);
    auto bound = l.bind(c.addr);
    ASSERT_TRUE(bound) << bound.error().message();
    ASSERT_NE(l.port(), 0);
    int fd = ::socket(c.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (c.family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(l.port());
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(l.port());
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    }
    // The backlog takes the connection although nothing accepts it yet.
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&ss), len), 0) << strerror(errno);
    ::close(fd);
  }

  struct Refused {
    const char* label;
    const char* addr;
    const char* message;
  } refused[] = {
      {"no port", "127.0.0.1", "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
      {"IPv6 without brackets", "::1:0",
       "listen tcp ::1:0: address ::1:0: too many colons in address"},
      {"bracket not closed", "[::1:0", "listen tcp [::1:0: address [::1:0: missing ']' in address"},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.label);
    Listener l({}, kToken);
    auto bound = l.bind(c.addr);
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error().message(), c.message);
    EXPECT_EQ(bound.error().kind(), base::ErrorKind::kInvalid);
  }
}

TEST_F(ListenerTest, GracefulStopLetsTheActiveRequestFinish) {
  start();
  Client idle(port_);
  idle.send(get("/api/v1/ping"));
  ASSERT_EQ(idle.read().status, 200);
  Client active(port_);
  active.send("POST /api/v1/nginx/reload HTTP/1.1\r\nHost: x\r\n" + kAuth + "\r\n");
  entered_.wait();
  listener_->stop();
  // An idle keep-alive connection is closed promptly on stop, long before the shutdown limit.
  EXPECT_TRUE(idle.closedWithin(1000ms));
  release();
  Answer a = active.read();
  EXPECT_EQ(a.status, 200) << a.error;
  EXPECT_EQ(a.body, "reloaded");
  // The reply that finishes during a stop tells the client that the connection ends.
  EXPECT_EQ(a.field("Connection"), "close");
  EXPECT_TRUE(stop());
  // After stop() the acceptor is closed and the listener destroyed, so connecting fails.
  EXPECT_FALSE(Client(port_).ok());
}

TEST_F(ListenerTest, GracefulStopGivesUpAfterItsLimit) {
  start();
  Client active(port_);
  active.send("POST /api/v1/nginx/reload HTTP/1.1\r\nHost: x\r\n" + kAuth + "\r\n");
  entered_.wait();
  // The handler is never released before the 300 ms shutdown limit runs out.
  listener_->stop();
  // serve() returns after the shutdown limit although the handler still runs.
  EXPECT_EQ(served_.wait_for(2000ms), std::future_status::ready);
  // serve() reports false because a worker was still busy; stop() then releases the handler so the
  // pool can be joined.
  EXPECT_FALSE(stop());
}

const std::string kServer = std::string("zentrop-agent/") + base::kAgentVersion;
// Generated ids are 32 lowercase hex digits.
const std::regex kGeneratedId("[0-9a-f]{32}");

TEST_F(ListenerTest, SaneClientRequestIdIsEchoedAndAnyOtherReplaced) {
  start();
  const std::string longest(128, 'x');
  struct Case {
    const char* label;
    std::string fields;  // X-Request-Id fields as sent
    std::string echoed;  // "": a generated id is expected
  } cases[] = {
      {"sane", "X-Request-Id: 7f3a-job_12.b/c:d@e\r\n", "7f3a-job_12.b/c:d@e"},
      {"every visible character", "X-Request-Id: !\"#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}~\r\n",
       "!\"#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}~"},
      {"field name in lower case", "x-request-id: abc\r\n", "abc"},
      {"blanks around the value are not part of it", "X-Request-Id: \t abc \t\r\n", "abc"},
      {"128 bytes", "X-Request-Id: " + longest + "\r\n", longest},
      {"129 bytes", "X-Request-Id: " + longest + "y\r\n", ""},
      {"tab inside", "X-Request-Id: ab\tcd\r\n", ""},
      {"space inside", "X-Request-Id: ab cd\r\n", ""},
      {"not ASCII", "X-Request-Id: caf\xc3\xa9\r\n", ""},
      {"empty", "X-Request-Id: \r\n", ""},
      {"two fields", "X-Request-Id: a\r\nX-Request-Id: b\r\n", ""},
      {"two fields, one empty", "X-Request-Id: a\r\nX-Request-Id: \r\n", ""},
      {"none", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Answer a = ask(get("/api/v1/ping", c.fields));
    EXPECT_EQ(a.status, 200) << a.error;
    EXPECT_EQ(a.body, "pong");
    ASSERT_EQ(a.count("X-Request-Id"), 1u);
    const std::string id = a.field("X-Request-Id");
    if (c.echoed.empty()) {
      EXPECT_TRUE(std::regex_match(id, kGeneratedId)) << id;
    } else {
      EXPECT_EQ(id, c.echoed);
    }
    EXPECT_EQ(a.count("Server"), 1u);
    EXPECT_EQ(a.field("Server"), kServer);
  }
}

TEST_F(ListenerTest, EachRequestOnAKeepAliveConnectionGetsItsOwnId) {
  start();
  Client c(port_);
  ASSERT_TRUE(c.ok()) << c.error();
  std::vector<std::string> ids;
  // The client's id of the second request is not carried into the third.
  for (const char* extra : {"", "X-Request-Id: mine\r\n", "", ""}) {
    ASSERT_TRUE(c.send(get("/api/v1/ping", extra)));
    Answer a = c.read();
    ASSERT_EQ(a.status, 200) << a.error;
    ids.push_back(a.field("X-Request-Id"));
  }
  EXPECT_EQ(ids[1], "mine");
  for (size_t i : {0, 2, 3}) {
    EXPECT_TRUE(std::regex_match(ids[i], kGeneratedId)) << ids[i];
  }
  // Three generated ids that differ show a fresh id per request rather than one per connection.
  EXPECT_NE(ids[0], ids[2]);
  EXPECT_NE(ids[2], ids[3]);
  EXPECT_NE(ids[0], ids[3]);
}

// Answers of the frame, the router, the token check and the handler's
// failure carry both fields; an id is echoed once the header was parsed
// whole, and a request refused while parsing gets a generated one.
TEST_F(ListenerTest, EveryKindOfReplyCarriesServerAndRequestId) {
  start();
  const std::string id = "X-Request-Id: probe-7\r\n";
  struct Case {
    const char* label;
    std::string request;
    int status;
    bool echoed;
  } cases[] = {
      {"handler", get("/api/v1/ping", id), 200, true},
      {"HEAD", "HEAD /api/v1/ping HTTP/1.1\r\nHost: x\r\n" + kAuth + id + "\r\n", 200, true},
      {"HTTP/1.0", "GET /api/v1/ping HTTP/1.0\r\n" + kAuth + id + "\r\n", 200, true},
      {"redirect", "GET //api/v1/ping HTTP/1.1\r\nHost: x\r\n" + id + "\r\n", 301, true},
      {"no token", "GET /api/v1/ping HTTP/1.1\r\nHost: x\r\n" + id + "\r\n", 401, true},
      {"unknown path", get("/api/v1/nope", id), 404, true},
      {"wrong method", "DELETE /api/v1/ping HTTP/1.1\r\nHost: x\r\n" + id + "\r\n", 405, true},
      {"body over the limit",
       withBody("POST", "/api/v1/frps/action", std::string(2000, 'a'), kAuth + id), 400, true},
      {"no Host", "GET /api/v1/ping HTTP/1.1\r\n" + kAuth + id + "\r\n", 400, true},
      {"other expectation", get("/api/v1/ping", id + "Expect: something\r\n"), 417, true},
      {"unknown transfer coding",
       "PUT /api/v1/china-cidr HTTP/1.1\r\nHost: x\r\n" + kAuth + id +
           "Transfer-Encoding: gzip\r\n\r\n",
       501, true},
      {"handler throws", get("/api/v1/throw", id), 500, true},
      {"handler throws on the I/O thread", get("/api/v1/throw-inline", id), 500, true},
      {"HTTP/2.0", "GET /api/v1/ping HTTP/2.0\r\nHost: x\r\n" + id + "\r\n", 505, false},
      {"header over its limit",
       get("/api/v1/ping", id + "X-Pad: " + std::string(65534, 'v') + "\r\n"), 431, false},
      {"malformed request line", "GET\r\n" + id + "\r\n", 400, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Only the HEAD case reads without a body, matching the Content-Length it announces.
    Answer a = ask(c.request, std::string_view(c.label) == "HEAD");
    EXPECT_EQ(a.status, c.status) << a.error;
    EXPECT_EQ(a.count("Server"), 1u);
    EXPECT_EQ(a.field("Server"), kServer);
    ASSERT_EQ(a.count("X-Request-Id"), 1u);
    if (c.echoed) {
      EXPECT_EQ(a.field("X-Request-Id"), "probe-7");
    } else {
      EXPECT_TRUE(std::regex_match(a.field("X-Request-Id"), kGeneratedId))
          << a.field("X-Request-Id");
    }
  }
}

TEST_F(ListenerTest, LinesLoggedWhileHandlingARequestCarryItsId) {
  start();
  testing::internal::CaptureStderr();
  Answer worker = ask(get("/api/v1/log", "X-Request-Id: trace-me\r\n"));
  // Sent without an id, so the expected line takes the generated id from the reply.
  Answer inline_ = ask(get("/api/v1/log-inline"));
  Answer thrown = ask(get("/api/v1/throw", "X-Request-Id: thrown-1\r\n"));
  base::logLine("logged outside a request");
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(worker.body, "logged") << worker.error;
  EXPECT_EQ(inline_.body, "logged") << inline_.error;
  EXPECT_EQ(thrown.status, 500) << thrown.error;

  // Each logged line starts with a date and a time, as this pattern matches.
  const std::string time = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
  const std::string lines[] = {
      time + "request_id=trace-me logged on a worker\n",
      time + "request_id=" + inline_.field("X-Request-Id") + R"( logged on the I/O thread\n)",
      time + R"(request_id=thrown-1 api: GET /api/v1/throw: handler failed: handler bug\n)",
      time + "logged outside a request\n",
  };
  // The whole capture must be exactly these four lines in this order; each ask waits for its
  // reply, so its line is already written before the next request goes out.
  EXPECT_TRUE(std::regex_match(log, std::regex(lines[0] + lines[1] + lines[2] + lines[3]))) << log;
}

}  // namespace
}  // namespace agent::api
