/*
 * Tests servesOnPort80 and challengeServerNames. A table of one-block and two-block configurations
 * covers listen forms, name case, nested locations and upstreams. A parsed configuration dump
 * checks which names of an order need the challenge-only server, with and without a view of nginx.
 */
#include "agent/certs/acme_challenges.h"

#include <gtest/gtest.h>

#include "agent/nginx/dump.h"

namespace agent::certs {
namespace {

TEST(ServesOnPort80, NameAndPortOfOneServerBlock) {
  // Every body is checked for the name "a.example"; label names the failing case in the message.
  const struct {
    const char* label;
    std::string body;
    bool serves;
  } cases[] = {
      {"port 80", "server { listen 80; server_name a.example; }", true},
      {"TLS only", "server { listen 443 ssl; server_name a.example; }", false},
      {"no listen: port 80", "server { server_name a.example; }", true},
      {"address and port, any case", "server { listen [::]:80; server_name A.Example; }", true},
      {"second listen, second name",
       "server { listen 127.0.0.1:8080; listen 80 default_server; server_name x.example "
       "a.example; }",
       true},
      {"host without port", "server { listen localhost; server_name a.example; }", true},
      {"other port", "server { listen 0.0.0.0:8080; server_name a.example; }", false},
      {"UNIX socket", "server { listen unix:/run/a.sock; server_name a.example; }", false},
      {"name and port in two servers",
       "server { listen 80; server_name b.example; }\n"
       "server { listen 443 ssl; server_name a.example; }",
       false},
      {"a location's directives are not the server's",
       "server { listen 8080; server_name a.example; location / { return 200; } }", false},
      {"an upstream's server", "upstream u { server a.example:80; }", false},
      {"another name", "server { listen 80; server_name b.example; }", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(servesOnPort80(c.body, "a.example"), c.serves) << c.label;
  }
}

TEST(ChallengeServerNames, NamesNoRouteNorOtherPort80ServerTakes) {
  const nginx::DumpInfo view = nginx::parseDump(
      "# configuration file /etc/nginx/nginx.conf:\n"
      "http { include /etc/nginx/conf.d/*.conf; }\n\n"
      "# configuration file /etc/nginx/conf.d/default.conf:\n"
      "server { listen 80 default_server; server_name _; return 404; }\n\n"
      "# configuration file /etc/nginx/conf.d/hand.conf:\n"
      "server { listen 443 ssl; server_name tls.example; }\n"
      "server { listen 80; server_name web.example; }\n\n"
      "# configuration file /etc/nginx/conf.d/zentrop-shop.example.conf:\n"
      "server { listen 80; server_name shop.example; }\n\n"
      "# configuration file /etc/nginx/conf.d/zentropagent-acme-bare.example.conf:\n"
      "server { listen 80; server_name bare.example www.bare.example; }\n");
  const std::vector<std::string> names = {"bare.example", "www.bare.example", "shop.example",
                                          "tls.example",  "web.example",      "new.example",
                                          "bare.example"};
  // Only shop.example has a route, although its port-80 server would also exclude it.
  auto hasRoute = [](const std::string& d) { return d == "shop.example"; };
  // Matches the dump's path exactly, so the order's own server does not take its names.
  const std::string own = "/etc/nginx/conf.d/zentropagent-acme-bare.example.conf";
  EXPECT_EQ(
      challengeServerNames(names, hasRoute, &view, own),
      (std::vector<std::string>{"bare.example", "www.bare.example", "tls.example", "new.example"}));
  // Without a view only the routes are known.
  EXPECT_EQ(challengeServerNames(names, hasRoute, nullptr, own),
            (std::vector<std::string>{"bare.example", "www.bare.example", "tls.example",
                                      "web.example", "new.example"}));
}

}  // namespace
}  // namespace agent::certs
