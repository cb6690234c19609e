#include "fetch/helper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/unique_fd.h"
#include "fetch/wire.h"

namespace fetch {
namespace {

struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read.reset(fds[0]);
    write.reset(fds[1]);
  }
  base::UniqueFd read, write;
};

void send(int fd, const std::string& frame) {
  const std::string bytes = wire::frameHeader(frame.size()) + frame;
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// The replies written to fd until its end.
std::vector<base::Result<Response>> replies(int fd) {
  std::string all;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
    all.append(buf, static_cast<size_t>(n));
  }
  std::vector<base::Result<Response>> out;
  while (all.size() >= 4) {
    const size_t n = wire::frameLength(all.data());
    auto r = wire::decodeReply(all.substr(4, n));
    EXPECT_TRUE(r) << r.error().message();
    out.push_back(r ? *r : base::fail(r.error()));
    all.erase(0, 4 + n);
  }
  EXPECT_TRUE(all.empty());
  return out;
}

// Requests are answered in order, an error as the handler gave it, a
// request that cannot be read with an error of its own; the end of the input
// between requests ends the helper cleanly, in the middle of one not.
TEST(ServeHelper, AnswersEachRequestInOrder) {
  const Handler handle = [](const Request& r) -> base::Result<Response> {
    if (r.url == "https://ca/down") {
      return base::fail(base::Error::external("GET https://ca/down: connection refused"));
    }
    Response res;
    res.status = 200;
    res.body = r.method + " " + r.url;
    return res;
  };
  for (bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "input cut inside a frame" : "input ends between frames");
    Pipe in, out;
    Request a;
    a.url = "https://ca/dir";
    Request b;
    b.url = "https://ca/down";
    send(in.write.get(), wire::encodeRequest(a));
    send(in.write.get(), wire::encodeRequest(b));
    send(in.write.get(), "garbage");
    if (cut) {
      ASSERT_EQ(::write(in.write.get(), "\x10\0\0\0Q", 5), 5);
    }
    in.write.reset();
    EXPECT_EQ(serveHelper(in.read.get(), out.write.get(), handle), cut ? 1 : 0);
    out.write.reset();
    auto got = replies(out.read.get());
    ASSERT_EQ(got.size(), 3u);
    ASSERT_TRUE(got[0]);
    EXPECT_EQ(got[0]->body, "GET https://ca/dir");
    ASSERT_FALSE(got[1]);
    EXPECT_EQ(got[1].error().kind(), base::ErrorKind::kExternal);
    EXPECT_EQ(got[1].error().message(), "GET https://ca/down: connection refused");
    ASSERT_FALSE(got[2]);
    EXPECT_NE(got[2].error().message().find("malformed request"), std::string::npos);
  }
}

// A helper that cannot start, ends without answering or answers something
// else fails the request with a reason, and leaves no child behind; the next
// request tries a new one.
TEST(Helper, FailuresAreErrorsAndLeaveNoChild) {
  const struct {
    const char* label;
    std::vector<std::string> argv;
    std::string want;
  } cases[] = {
      {"missing", {"/nonexistent/zentrop-agent", "--fetch-helper"}, "download helper"},
      {"ends at once", {"/bin/true"}, "download helper ended"},
      {"echoes the request", {"/bin/cat"}, "malformed reply"},
  };
  for (const auto& c : cases) {
    Helper helper(c.argv);
    Request req;
    req.url = "https://ca.example/dir";
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto r = helper.request(req);
      ASSERT_FALSE(r) << c.label;
      EXPECT_NE(r.error().message().find(c.want), std::string::npos)
          << c.label << ": " << r.error().message();
      EXPECT_EQ(helper.pid(), -1) << c.label;
    }
  }
}

// interrupt() from another thread ends a request the helper never answers
// (a child that reads nothing) rather than at its timeout, reaps the child,
// and every later request fails without starting one.
TEST(Helper, InterruptEndsTheRequestUnderWayAndEveryLaterOne) {
  Helper helper({"/bin/sleep", "600"});
  Request req;
  req.url = "https://ca.example/dir";
  req.timeout = std::chrono::seconds(600);
  // Time for the child to start; should it not have, the request fails as
  // a later one does.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    helper.interrupt();
  });
  auto r = helper.request(req);
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(helper.pid(), -1);
  r = helper.request(req);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("stopping"), std::string::npos) << r.error().message();
  EXPECT_EQ(helper.pid(), -1);
}

}  // namespace
}  // namespace fetch
