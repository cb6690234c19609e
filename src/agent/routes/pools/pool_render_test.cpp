#include "agent/routes/pools/pool_render.h"

#include <gtest/gtest.h>

#include <set>

namespace agent::pools {
namespace {

UpstreamServer server(std::string address, bool backup = false) {
  UpstreamServer s;
  s.address = std::move(address);
  s.backup = backup;
  return s;
}

Pool pool(std::vector<UpstreamServer> servers, bool checked, std::string lb = "round_robin") {
  Pool p;
  p.servers = std::move(servers);
  p.lb = std::move(lb);
  if (checked) {
    p.health = HealthCheck{};
  }
  return p;
}

TEST(PoolRender, PoolFile) {
  RoutePools pools;
  pools.main = pool({server("10.0.0.1:80"), server("10.0.0.2:80"), server("10.0.0.3:80", true)},
                    true, "least_conn");
  pools.main->servers[0].weight = 5;
  pools.main->servers[1].maxFails = 0;
  pools.main->servers[1].failTimeout = "1m";
  Location api;
  api.path = "/api/";
  api.pool = pool({server("[::1]:9000"), server("app.internal:9000")}, false, "ip_hash");
  pools.locations.push_back(api);
  // The health verdict counts only in a checked pool; a drain in any.
  RouteMarks marks = {
      {"/", {{"10.0.0.2:80", {.down = true}}}},
      {"/api/", {{"[::1]:9000", {.down = true}}, {"app.internal:9000", {.drained = true}}}}};
  EXPECT_EQ(renderPoolFile("shop.example", pools, marks),
            "# Managed by zentrop-agent. Do not edit.\n"
            "upstream zentrop_shop_example_pool {\n"
            "    zone zentrop_shop_example_pool 64k;\n"
            "    least_conn;\n"
            "    server 10.0.0.1:80 weight=5 max_fails=1 fail_timeout=10s;\n"
            "    server 10.0.0.2:80 weight=1 max_fails=0 fail_timeout=1m down;\n"
            "    server 10.0.0.3:80 weight=1 max_fails=1 fail_timeout=10s backup;\n"
            "    keepalive 16;\n"
            "}\n"
            "\n"
            "upstream zentrop_shop_example_loc1 {\n"
            "    zone zentrop_shop_example_loc1 64k;\n"
            "    ip_hash;\n"
            "    server [::1]:9000 weight=1 max_fails=1 fail_timeout=10s;\n"
            "    server app.internal:9000 weight=1 max_fails=1 fail_timeout=10s down;\n"
            "    keepalive 16;\n"
            "}\n");
  EXPECT_EQ(renderPoolFile("shop.example", RoutePools{}, marks), "");

  RoutePools onlyLocation;
  onlyLocation.locations.push_back(api);
  EXPECT_EQ(renderPoolFile("a-b.example", onlyLocation, {}),
            "# Managed by zentrop-agent. Do not edit.\n"
            "upstream zentrop_a__b_example_loc1 {\n"
            "    zone zentrop_a__b_example_loc1 64k;\n"
            "    ip_hash;\n"
            "    server [::1]:9000 weight=1 max_fails=1 fail_timeout=10s;\n"
            "    server app.internal:9000 weight=1 max_fails=1 fail_timeout=10s;\n"
            "    keepalive 16;\n"
            "}\n");
}

TEST(PoolRender, NeverEveryServerOut) {
  const Pool checked = pool({server("a:1"), server("b:1"), server("c:1", true)}, true);
  struct Case {
    const char* label;
    PoolMarks marks;
    std::set<std::string> out;
    bool allDown;
  };
  const Case cases[] = {
      {"none", {}, {}, false},
      {"one down", {{"a:1", {.down = true}}}, {"a:1"}, false},
      {"backup alone left",
       {{"a:1", {.down = true}}, {"b:1", {.down = true}}},
       {"a:1", "b:1"},
       false},
      {"every server down: all stay in",
       {{"a:1", {.down = true}}, {"b:1", {.down = true}}, {"c:1", {.down = true}}},
       {},
       true},
      {"the rest down beside a drain: the drain alone",
       {{"a:1", {.drained = true}}, {"b:1", {.down = true}}, {"c:1", {.down = true}}},
       {"a:1"},
       true},
      {"every server drained: all stay in",
       {{"a:1", {.drained = true}}, {"b:1", {.drained = true}}, {"c:1", {.drained = true}}},
       {},
       false},
      {"a mark of a server no longer there", {{"z:1", {.down = true}}}, {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(serversOut(checked, c.marks), c.out) << c.label;
    EXPECT_EQ(allDown(checked, c.marks), c.allDown) << c.label;
  }
  // Without a health check no verdict counts.
  const Pool unchecked = pool({server("a:1"), server("b:1")}, false);
  EXPECT_EQ(serversOut(unchecked, {{"a:1", {.down = true}}}), std::set<std::string>{});
  EXPECT_FALSE(allDown(unchecked, {{"a:1", {.down = true}}, {"b:1", {.down = true}}}));
}

TEST(PoolRender, NamesNeverMeet) {
  // Names of pools and of limit zones share nginx's one namespace of shared
  // memory; a domain that ends like a suffix must not meet another's.
  std::set<std::string> names;
  size_t count = 0;
  for (const char* d : {"a.example", "a.example.pool", "a.example.loc1", "a-example.pool",
                        "a.example-pool", "a.example.loc1.pool", "a.b"}) {
    for (const std::string& n :
         {mainPoolName(d), locationPoolName(d, 0), locationPoolName(d, 10), std::string(d)}) {
      if (n == d) {
        continue;
      }
      names.insert(n);
      ++count;
      EXPECT_FALSE(n.ends_with("_req") || n.ends_with("_conn")) << n;
    }
  }
  EXPECT_EQ(names.size(), count);
  EXPECT_EQ(poolFileName("a.example"), "zentropagent-pool-a.example.conf");
}

TEST(PoolRender, LocationBlock) {
  Location loc;
  loc.path = "/api/";
  loc.stripPrefix = true;
  loc.websocket = true;
  EXPECT_EQ(renderPoolLocation(loc, "zentrop_x_example_loc1", "        deny all;\n"),
            "    location /api/ {\n"
            "        deny all;\n"
            "        proxy_pass http://zentrop_x_example_loc1/;\n"
            "        proxy_set_header Host $host;\n"
            "        proxy_set_header X-Real-IP $remote_addr;\n"
            "        proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
            "        proxy_http_version 1.1;\n"
            "        proxy_set_header Upgrade $http_upgrade;\n"
            "        proxy_set_header Connection \"upgrade\";\n"
            "        proxy_next_upstream error timeout;\n"
            "        proxy_connect_timeout 1s;\n"
            "    }\n");
  loc.stripPrefix = false;
  loc.websocket = false;
  EXPECT_EQ(renderPoolLocation(loc, "p", ""),
            "    location /api/ {\n"
            "        proxy_pass http://p;\n"
            "        proxy_set_header Host $host;\n"
            "        proxy_set_header X-Real-IP $remote_addr;\n"
            "        proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
            "        proxy_http_version 1.1;\n"
            "        proxy_set_header Connection \"\";\n"
            "        proxy_next_upstream error timeout;\n"
            "        proxy_connect_timeout 1s;\n"
            "    }\n");
}

}  // namespace
}  // namespace agent::pools
