/*
 * Table-driven checks of the serverinfo decoder, the configuration reader and the loopback rule. A
 * fetch to a non-loopback address must also fail without connecting. Each table runs in a loop
 * with the row's label attached to every assertion, so a failing row is named.
 */
#include "agent/frps/dashboard.h"

#include <gtest/gtest.h>

namespace agent::frps {
namespace {

using U = std::optional<uint64_t>;

// In "full reply", the unknown type "mystery" lands in the "other" slot as 2. In "empty proxy
// counts", the present but empty object gives zeros. The array in "proxy counts not an object"
// leaves every slot empty.
TEST(FrpsDashboard, ParsesServerInfo) {
  struct Case {
    const char* label;
    const char* body;
    bool ok;
    U clients, connections, in, out;
    // Only tcp, http and "other" are compared, at proxies indices 0, 2 and the last.
    U tcp, http, other;
  } cases[] = {
      {"full reply",
       R"({"version":"0.61.1","bindPort":7000,"totalTrafficIn":1024,"totalTrafficOut":2048,)"
       R"("curConns":3,"clientCounts":2,"proxyTypeCount":{"tcp":4,"http":1,"mystery":2}})",
       true, 2, 3, 1024, 2048, 4, 1, 2},
      {"missing fields", R"({"version":"0.61.1"})", true, {}, {}, {}, {}, {}, {}, {}},
      {"empty proxy counts",
       R"({"clientCounts":0,"proxyTypeCount":{}})",
       true,
       0,
       {},
       {},
       {},
       0,
       0,
       0},
      {"wrong types",
       R"({"clientCounts":"2","curConns":-1,"totalTrafficIn":1.5,)"
       R"("totalTrafficOut":null,"proxyTypeCount":{"tcp":"4","http":2}})",
       true,
       {},
       {},
       {},
       {},
       0,
       2,
       0},
      {"proxy counts not an object",
       R"({"proxyTypeCount":[1,2]})",
       true,
       {},
       {},
       {},
       {},
       {},
       {},
       {}},
      {"not JSON", "<html>login</html>", false, {}, {}, {}, {}, {}, {}, {}},
      {"JSON but not an object", "[1,2]", false, {}, {}, {}, {}, {}, {}, {}},
      {"empty", "", false, {}, {}, {}, {}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    auto r = parseServerInfo(c.body);
    // A parse failure ends the row here, so the field checks apply only to successful results.
    ASSERT_EQ(r.has_value(), c.ok) << c.label;
    if (!r) {
      continue;
    }
    EXPECT_EQ(r->clients, c.clients) << c.label;
    EXPECT_EQ(r->connections, c.connections) << c.label;
    EXPECT_EQ(r->trafficIn, c.in) << c.label;
    EXPECT_EQ(r->trafficOut, c.out) << c.label;
    EXPECT_EQ(r->proxies[0], c.tcp) << c.label;
    EXPECT_EQ(r->proxies[2], c.http) << c.label;
    EXPECT_EQ(r->proxies[kProxyTypes.size() - 1], c.other) << c.label;
  }
}

// "dotted keys" checks that \" in a basic string is undone. "table" checks that '#' inside a
// literal string survives while a trailing comment is cut. "port not a number" checks that a
// quoted port is refused.
TEST(FrpsDashboard, ReadsSettingsFromConfiguration) {
  struct Case {
    const char* label;
    const char* toml;
    bool set;
    DashboardSettings want;
  } cases[] = {
      {"dotted keys",
       "bindPort = 7000\nwebServer.addr = \"0.0.0.0\"\nwebServer.port = 7500\n"
       "webServer.user = \"admin\"\nwebServer.password = \"s3cr\\\"et\"\n",
       true,
       {"0.0.0.0", 7500, "admin", "s3cr\"et"}},
      {"table",
       "[webServer]\naddr = '127.0.0.1'\nport = 7501 # dashboard\npassword = 'a#b'\n",
       true,
       {"127.0.0.1", 7501, "", "a#b"}},
      {"other table's keys ignored",
       "[log]\nport = 1\n[webServer]\nport = 7500\n",
       true,
       {"", 7500, "", ""}},
      {"later line wins", "webServer.port = 1\nwebServer.port=7502\n", true, {"", 7502, "", ""}},
      {"no port", "webServer.addr = \"127.0.0.1\"\n", false, {}},
      {"port zero", "webServer.port = 0\n", false, {}},
      {"port not a number", "webServer.port = \"7500\"\n", false, {}},
      {"port out of range", "webServer.port = 70000\n", false, {}},
      {"commented out", "# webServer.port = 7500\n", false, {}},
      {"similar key", "webServer.portX = 7500\n", false, {}},
  };
  for (const Case& c : cases) {
    auto s = dashboardSettings(c.toml);
    ASSERT_EQ(s.has_value(), c.set) << c.label;
    if (!s) {
      continue;
    }
    EXPECT_EQ(s->addr, c.want.addr) << c.label;
    EXPECT_EQ(s->port, c.want.port) << c.label;
    EXPECT_EQ(s->user, c.want.user) << c.label;
    EXPECT_EQ(s->password, c.want.password) << c.label;
  }
}

TEST(FrpsDashboard, AsksOnlyLoopback) {
  for (const char* addr : {"", "127.0.0.1", "localhost", "LOCALHOST", "0.0.0.0", "::"}) {
    EXPECT_TRUE(dashboardOnLoopback(addr)) << addr;
  }
  // These names merely begin like loopback names and must still be refused. The comparison is
  // exact, apart from letter case for localhost.
  for (const char* addr : {"10.0.0.1", "192.168.1.2", "example.com", "127.0.0.1.example.com",
                           "localhost.example", "8.8.8.8"}) {
    EXPECT_FALSE(dashboardOnLoopback(addr)) << addr;
  }
  // Refused before any connection: the password stays on this machine.
  auto r = fetchServerInfo({"203.0.113.7", 7500, "admin", "secret"},
                           std::chrono::steady_clock::now() + std::chrono::seconds(1));
  // The address is refused before any connection, so the one-second deadline never comes into
  // play.
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("not this machine's loopback"), std::string::npos);
  // The error text must not echo the password.
  EXPECT_EQ(r.error().message().find("secret"), std::string::npos);
}

}  // namespace
}  // namespace agent::frps
