/*
 * Checks that listenSocket maps different spellings of one socket to one string, and that
 * serverBlocks and socketsServing pick out the right blocks, sockets and names from a mixed
 * configuration.
 */
#include "agent/routes/listen_sockets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace agent {
namespace {

// Each case's label goes into the failure message, so a failing spelling is named.
TEST(ListenSocket, FormsOfOneSocketCompareEqual) {
  struct Case {
    const char* label;
    const char* arg;
    const char* want;
  } cases[] = {
      {"port alone", "80", "0.0.0.0:80"},
      {"wildcard and port", "*:80", "0.0.0.0:80"},
      {"wildcard alone", "*", "0.0.0.0:80"},
      {"leading zero in the port", "0.0.0.0:080", "0.0.0.0:80"},
      {"address alone takes 80", "127.0.0.1", "127.0.0.1:80"},
      {"address and port", "127.0.0.1:8080", "127.0.0.1:8080"},
      {"localhost", "localhost:80", "127.0.0.1:80"},
      {"host name lower-cased", "Example.COM:81", "example.com:81"},
      {"IPv6 wildcard", "[::]:443", "[::]:443"},
      {"IPv6 in a long form", "[0:0:0:0:0:0:0:1]:443", "[::1]:443"},
      {"IPv6 without a port", "[::1]", "[::1]:80"},
      {"unix socket", "unix:/run/x.sock", "unix:/run/x.sock"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(listenSocket(c.arg), c.want) << c.label;
  }
}

TEST(ServerBlocks, ListensAndNamesOfEachBlock) {
  // The text mixes an upstream `server` with no block, directives inside a location, a `listen`
  // hidden in a comment and a server block nested in http.
  const std::string text =
      "upstream u { server 127.0.0.1:9000; }\n"
      "server {\n"
      "    listen 80 default_server;\n"
      "    listen [::]:80;\n"
      "    server_name A.example b.example;\n"
      "    location / { listen_not 1; server_name_in_redirect off; }\n"
      "}\n"
      "server { server_name c.example; } # listen 81;\n"
      "http { server { listen 443 ssl; server_name a.example; } }\n";
  const std::vector<ServerBlock> blocks = serverBlocks(text);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].sockets, (std::vector<std::string>{"0.0.0.0:80", "[::]:80"}));
  EXPECT_EQ(blocks[0].names, (std::vector<std::string>{"a.example", "b.example"}));
  // The commented-out "listen 81" must not count, so this block falls back to the default.
  EXPECT_EQ(blocks[1].sockets, (std::vector<std::string>{"0.0.0.0:80"})) << "nginx's default";
  EXPECT_EQ(blocks[1].names, (std::vector<std::string>{"c.example"}));
  EXPECT_EQ(blocks[2].sockets, (std::vector<std::string>{"0.0.0.0:443"}));

  // a.example is named by blocks 0 and 2; their sockets merge, sorted byte-wise so ":443" precedes
  // ":80".
  EXPECT_EQ(socketsServing(text, "a.EXAMPLE"),
            (std::vector<std::string>{"0.0.0.0:443", "0.0.0.0:80", "[::]:80"}));
  // "u" names only an upstream, never a server_name, so nothing serves it.
  EXPECT_TRUE(socketsServing(text, "u").empty());
}

}  // namespace
}  // namespace agent
