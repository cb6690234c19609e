/*
 * Tests notifySocket and notifyServiceManager against a bound Receiver socket: delivery to both a
 * filesystem path and an abstract name, NOTIFY_SOCKET set, empty and unset, and refusal of
 * malformed names and of a missing listener.
 */
#include "base/sd_notify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/temp_dir.h"

namespace base {
namespace {

// A bound datagram socket standing in for the service manager's end.
class Receiver {
 public:
  // name: an absolute path, or '@' and an abstract name.
  explicit Receiver(const std::string& name) : name_(name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    if (name.front() == '@') {
      addr.sun_path[0] = '\0';
    }
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    // The bind result is kept rather than asserted in the constructor, so each test checks bound()
    // itself.
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  }
  ~Receiver() {
    ::close(fd_);
    // Only a path leaves a file behind; an abstract name goes away with the socket.
    if (name_.front() == '/') {
      ::unlink(name_.c_str());
    }
  }

  bool bound() const { return bound_; }

  // The next datagram, or "" when none is waiting.
  std::string take() {
    char buf[256];
    // MSG_DONTWAIT makes an empty queue return at once, so take() yields "" instead of blocking
    // the test.
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

 private:
  std::string name_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST(SdNotify, DeliversOneDatagramToAPathOrAnAbstractName) {
  support::TempDir tmp("sd_notify_test");
  std::string path = tmp.sub("notify");
  // The process id keeps this abstract name distinct from one used by another test process running
  // at the same time.
  std::string abstract = "@zentrop-sd-notify-test-" + std::to_string(::getpid());
  for (const std::string& name : {path, abstract}) {
    Receiver rx(name);
    ASSERT_TRUE(rx.bound()) << name;
    ASSERT_TRUE(notifySocket(name, "READY=1")) << name;
    ASSERT_TRUE(notifySocket(name, "STOPPING=1")) << name;
    EXPECT_EQ(rx.take(), "READY=1") << name;
    EXPECT_EQ(rx.take(), "STOPPING=1") << name;
    // A third, empty take shows that each call sent exactly one datagram, and in order.
    EXPECT_EQ(rx.take(), "") << name;
  }
}

TEST(SdNotify, FollowsNotifySocketAndIsSilentWithoutIt) {
  std::string abstract = "@zentrop-sd-notify-env-" + std::to_string(::getpid());
  Receiver rx(abstract);
  ASSERT_TRUE(rx.bound());

  ::setenv("NOTIFY_SOCKET", abstract.c_str(), 1);
  EXPECT_TRUE(notifyServiceManager("READY=1"));
  EXPECT_EQ(rx.take(), "READY=1");

  ::setenv("NOTIFY_SOCKET", "", 1);
  EXPECT_TRUE(notifyServiceManager("READY=1"));
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_TRUE(notifyServiceManager("READY=1"));
  // Neither the empty nor the unset variable sent anything: only the first READY=1 was queued, and
  // it was already taken.
  EXPECT_EQ(rx.take(), "");
}

TEST(SdNotify, RefusesBadNamesAndReportsAMissingListener) {
  const struct {
    const char* label;
    std::string name;
  } bad[] = {
      {"relative", "run/notify"},
      {"bare at", "@"},
      {"too long", "/" + std::string(200, 'x')},
  };
  for (const auto& c : bad) {
    auto r = notifySocket(c.name, "READY=1");
    ASSERT_FALSE(r) << c.label;
    EXPECT_EQ(r.error().kind(), ErrorKind::kInvalid) << c.label;
  }

  support::TempDir tmp("sd_notify_test");
  std::string path = tmp.sub("notify");
  // Nothing is bound at this path, so sendto fails, and the error message must name the path.
  auto r = notifySocket(path, "READY=1");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find(path), std::string::npos) << r.error().message();
}

}  // namespace
}  // namespace base
