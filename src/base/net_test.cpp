/*
 * Tests splitHostPort against a table of accepted and rejected addresses. Also checks
 * connectLoopback against a real socket, both before and after it listens.
 */
#include "base/net.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace base {
namespace {

TEST(SplitHostPort, Table) {
  struct Case {
    const char* in;
    const char* host;  // nullptr: an error
    const char* portOrError;
  } cases[] = {
      {"127.0.0.1:7700", "127.0.0.1", "7700"},
      {"localhost:80", "localhost", "80"},
      {":7701", "", "7701"},
      {"[::1]:7702", "::1", "7702"},
      {"[::]:1", "::", "1"},
      {"host:", "host", ""},
      {"7700", nullptr, "address 7700: missing port in address"},
      {"[::1]", nullptr, "address [::1]: missing port in address"},
      {"[::1]x:1", nullptr, "address [::1]x:1: missing port in address"},
      {"[::1]::1", nullptr, "address [::1]::1: too many colons in address"},
      {"::1:7700", nullptr, "address ::1:7700: too many colons in address"},
      {"[::1:7700", nullptr, "address [::1:7700: missing ']' in address"},
      {"a[b:1", nullptr, "address a[b:1: unexpected '[' in address"},
      {"a]b:1", nullptr, "address a]b:1: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto got = splitHostPort(c.in);
    if (c.host == nullptr) {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().message(), c.portOrError) << c.in;
      // An error's kind is compared with the kind of a freshly made invalid error, so the test
      // needs no kind name.
      EXPECT_EQ(got.error().kind(), Error::invalid("").kind()) << c.in;
    } else {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
      EXPECT_EQ(got->first, c.host) << c.in;
      EXPECT_EQ(got->second, c.portOrError) << c.in;
    }
  }
}

TEST(ConnectLoopback, ListeningPortConnectsClosedPortIsRefused) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The zeroed address leaves port 0, so bind picks a free port and getsockname reads it back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int port = ntohs(a.sin_port);
  // Each call gets its own deadline two seconds from the moment it starts.
  const auto deadline = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(2); };

  // Bound but not listening: the connection is refused.
  auto refused = connectLoopback(port, deadline());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "connect: connection refused");

  // Once the socket listens, the kernel completes the connection into the backlog, so no accept is
  // needed for connectLoopback to succeed.
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  auto ok = connectLoopback(port, deadline());
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_TRUE(ok->valid());
}

}  // namespace
}  // namespace base
