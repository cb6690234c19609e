#include "agent/routes/pools/pool_spec.h"

#include <gtest/gtest.h>

#include "agent/routes/route_render.h"

namespace agent::pools {
namespace {

// The request's pool keys from a JSON body, as PUT decodes them.
base::Result<RouteRequest> decode(const std::string& poolKeys) {
  api::Request r;
  r.method = "PUT";
  r.body = R"({"domain":"shop.example",)" + poolKeys + "}";
  return decodeRouteRequest(r);
}

TEST(PoolDecode, FieldsAndDefaults) {
  auto r = decode(
      R"("Upstreams":[{"address":"10.0.0.1:80","WEIGHT":3,"backup":true,"max_fails":0,)"
      R"("fail_timeout":"30s"},{"address":"b.internal:8080","weight":null}],"lb":"least_conn",)"
      R"("health":{"type":"tcp","interval":"500ms","unknown":1},)"
      R"("locations":[{"path":"/api/","strip_prefix":true,"websocket":true,)"
      R"("upstreams":[{"address":"[::1]:9000"}],"health":{}}])");
  ASSERT_TRUE(r) << r.error().message();
  const DecodedPools& p = r->Pools;
  ASSERT_EQ(p.upstreams.size(), 2u);
  EXPECT_EQ(p.upstreams[0], (UpstreamServer{"10.0.0.1:80", 3, true, 0, "30s"}));
  EXPECT_EQ(p.upstreams[1], (UpstreamServer{"b.internal:8080", 1, false, 1, "10s"}));
  EXPECT_EQ(p.lb, "least_conn");
  ASSERT_TRUE(p.health);
  HealthCheck want;
  want.type = "tcp";
  want.interval = "500ms";
  EXPECT_EQ(*p.health, want);
  ASSERT_EQ(p.locations.size(), 1u);
  EXPECT_EQ(p.locations[0].path, "/api/");
  EXPECT_TRUE(p.locations[0].stripPrefix && p.locations[0].websocket);
  EXPECT_EQ(p.locations[0].pool.servers[0].address, "[::1]:9000");
  EXPECT_EQ(p.locations[0].pool.lb, "");
  EXPECT_EQ(p.locations[0].pool.health, HealthCheck{});

  // Absent, null and empty all mean no pools.
  for (const char* keys : {R"("upstream":"a:1")", R"("upstreams":null,"locations":null)",
                           R"("upstreams":[],"locations":[])"}) {
    auto none = decode(keys);
    ASSERT_TRUE(none) << keys;
    EXPECT_TRUE(none->routePools().empty()) << keys;
  }
}

TEST(PoolDecode, WrongTypesAreInvalidJSON) {
  const std::pair<const char*, const char*> cases[] = {
      {"upstreams not a list", R"("upstreams":{"address":"a:1"})"},
      {"server not an object", R"("upstreams":["a:1"])"},
      {"weight as text", R"("upstreams":[{"address":"a:1","weight":"2"}])"},
      {"weight as real", R"("upstreams":[{"address":"a:1","weight":1.5}])"},
      {"backup as number", R"("upstreams":[{"address":"a:1","backup":1}])"},
      {"lb as list", R"("lb":["least_conn"])"},
      {"health as text", R"("health":"http")"},
      {"rise as text", R"("health":{"rise":"2"})"},
      {"locations not a list", R"("locations":{"path":"/a/"})"},
      {"location not an object", R"("locations":["/a/"])"},
      {"strip_prefix as text", R"("locations":[{"path":"/a/","strip_prefix":"yes"}])"},
  };
  for (const auto& [label, keys] : cases) {
    auto r = decode(keys);
    ASSERT_FALSE(r) << label;
    EXPECT_EQ(r.error().message(), "invalid JSON") << label;
  }
}

TEST(PoolValidation, Accepts) {
  const std::pair<const char*, const char*> cases[] = {
      {"one server", R"("upstreams":[{"address":"127.0.0.1:8080"}])"},
      {"every form of address",
       R"("upstreams":[{"address":"10.0.0.1:1"},{"address":"[2001:db8::1]:65535"},)"
       R"({"address":"backend:80"},{"address":"App-1.Internal.example:8080"}])"},
      {"bounds",
       R"("upstreams":[{"address":"a:1","weight":1000,"max_fails":100,"fail_timeout":"24h"},)"
       R"({"address":"b:1","weight":1,"max_fails":0,"fail_timeout":"1s"}])"},
      {"ip_hash without backup", R"("upstreams":[{"address":"a:1"}],"lb":"ip_hash")"},
      {"least_conn with backup",
       R"("upstreams":[{"address":"a:1"},{"address":"b:1","backup":true}],"lb":"least_conn")"},
      {"full health check",
       R"("upstreams":[{"address":"a:1"}],"health":{"type":"http","path":"/healthz?full=1&x=%20",)"
       R"("interval":"100ms","timeout":"60s","rise":100,"fall":1,)"
       R"("expect_status":"200,204,300-399","expect_body":"ok","host":"Check.Example"}})"},
      {"locations beside a single upstream",
       R"("upstream":"127.0.0.1:1","locations":[{"path":"/api","upstreams":[{"address":"a:1"}]},)"
       R"({"path":"/api/","upstreams":[{"address":"a:1"}]},)"
       R"({"path":"/.well-known/","upstreams":[{"address":"a:1"}]},)"
       R"({"path":"/a-b_c.d~e/f:g@h!i*j+k,l=m/","upstreams":[{"address":"a:1"}]}])"},
  };
  for (const auto& [label, keys] : cases) {
    auto r = decode(keys);
    ASSERT_TRUE(r) << label << ": " << r.error().message();
    auto v = validateRoute(*r);
    EXPECT_TRUE(v) << label << ": " << (v ? "" : v.error().message());
  }
}

TEST(PoolValidation, Refuses) {
  const char* one = R"("upstreams":[{"address":"a:1"}],)";
  struct Case {
    const char* label;
    std::string keys;
    const char* error;
  };
  const std::string loc = R"("upstream":"u:1","locations":[{"upstreams":[{"address":"a:1"}],)";
  const Case cases[] = {
      {"both forms", R"("upstream":"u:1","upstreams":[{"address":"a:1"}])",
       "invalid upstream: give either upstream or upstreams"},
      {"neither form", R"("upstreams":[])", "invalid upstream"},
      {"lb alone", R"("upstream":"u:1","lb":"least_conn")", "invalid lb: only with upstreams"},
      {"health alone", R"("upstream":"u:1","health":{})", "invalid health: only with upstreams"},
      {"unknown lb", std::string(one) + R"("lb":"random")",
       "invalid lb: round_robin, least_conn or ip_hash"},
      {"no port", R"("upstreams":[{"address":"10.0.0.1"}])", "invalid upstreams[0].address: "},
      {"port 0", R"("upstreams":[{"address":"10.0.0.1:0"}])", "invalid upstreams[0].address: "},
      {"port too big", R"("upstreams":[{"address":"a:65536"}])", "invalid upstreams[0].address"},
      {"leading zero port", R"("upstreams":[{"address":"a:080"}])", "invalid upstreams[0].address"},
      {"bare IPv6", R"("upstreams":[{"address":"::1:80"}])", "invalid upstreams[0].address"},
      {"IPv6 zone", R"("upstreams":[{"address":"[fe80::1%eth0]:80"}])",
       "invalid upstreams[0].address"},
      {"directive after the address", R"("upstreams":[{"address":"a:1 down"}])",
       "invalid upstreams[0].address"},
      {"semicolon", R"("upstreams":[{"address":"a:1;"}])", "invalid upstreams[0].address"},
      {"numeric last label", R"("upstreams":[{"address":"1.2.3:80"}])",
       "invalid upstreams[0].address"},
      {"scheme", R"("upstreams":[{"address":"http://a:1"}])", "invalid upstreams[0].address"},
      {"unix socket", R"("upstreams":[{"address":"unix:/run/x.sock"}])",
       "invalid upstreams[0].address"},
      {"twice in other case", R"("upstreams":[{"address":"a:1"},{"address":"A:1"}])",
       "invalid upstreams[1].address: A:1 is given twice"},
      {"weight 0", R"("upstreams":[{"address":"a:1","weight":0}])",
       "invalid upstreams[0].weight: from 1 to 1000"},
      {"weight 1001", R"("upstreams":[{"address":"a:1","weight":1001}])",
       "invalid upstreams[0].weight"},
      {"max_fails 101", R"("upstreams":[{"address":"a:1","max_fails":101}])",
       "invalid upstreams[0].max_fails: from 0 to 100"},
      {"fail_timeout in ms", R"("upstreams":[{"address":"a:1","fail_timeout":"500ms"}])",
       "invalid upstreams[0].fail_timeout"},
      {"fail_timeout without unit", R"("upstreams":[{"address":"a:1","fail_timeout":"10"}])",
       "invalid upstreams[0].fail_timeout"},
      {"fail_timeout compound", R"("upstreams":[{"address":"a:1","fail_timeout":"1m30s"}])",
       "invalid upstreams[0].fail_timeout"},
      {"fail_timeout over a day", R"("upstreams":[{"address":"a:1","fail_timeout":"25h"}])",
       "invalid upstreams[0].fail_timeout"},
      {"backup with ip_hash",
       R"("upstreams":[{"address":"a:1"},{"address":"b:1","backup":true}],"lb":"ip_hash")",
       "invalid upstreams[1].backup: ip_hash takes no backup server"},
      {"health type", std::string(one) + R"("health":{"type":"grpc"})",
       "invalid health.type: http or tcp"},
      {"health path relative", std::string(one) + R"("health":{"path":"healthz"})",
       "invalid health.path"},
      {"health path with a space", std::string(one) + R"("health":{"path":"/a b"})",
       "invalid health.path"},
      {"health path with a line feed", std::string(one) + R"("health":{"path":"/a\r\nX: y"})",
       "invalid health.path"},
      {"health path bad escape", std::string(one) + R"("health":{"path":"/a%2"})",
       "invalid health.path"},
      {"interval too short", std::string(one) + R"("health":{"interval":"99ms"})",
       "invalid health.interval"},
      {"interval too long", std::string(one) + R"("health":{"interval":"61m"})",
       "invalid health.interval"},
      {"timeout too long", std::string(one) + R"("health":{"timeout":"61s"})",
       "invalid health.timeout"},
      {"timeout unknown unit", std::string(one) + R"("health":{"timeout":"1d"})",
       "invalid health.timeout"},
      {"rise 0", std::string(one) + R"("health":{"rise":0})", "invalid health.rise: from 1 to 100"},
      {"fall 101", std::string(one) + R"("health":{"fall":101})",
       "invalid health.fall: from 1 to 100"},
      {"status out of range", std::string(one) + R"("health":{"expect_status":"200-600"})",
       "invalid health.expect_status"},
      {"status range backwards", std::string(one) + R"("health":{"expect_status":"399-200"})",
       "invalid health.expect_status"},
      {"status with blanks", std::string(one) + R"("health":{"expect_status":"200, 204"})",
       "invalid health.expect_status"},
      {"status empty item", std::string(one) + R"("health":{"expect_status":"200,"})",
       "invalid health.expect_status"},
      {"host not a domain", std::string(one) + R"("health":{"host":"a b"})",
       "invalid health.host: a domain"},
      {"location path relative", loc + R"("path":"api/"}])",
       "invalid locations[0].path: must start with /"},
      {"location /", loc + R"("path":"/"}])",
       "invalid locations[0].path: / is served by the route's own upstream"},
      {"location with a brace", loc + R"("path":"/a{"}])", "invalid locations[0].path: only"},
      {"location with a blank", loc + R"("path":"/a b/"}])", "invalid locations[0].path: only"},
      {"location with a semicolon", loc + R"("path":"/a;"}])", "invalid locations[0].path: only"},
      {"location with an escape", loc + R"("path":"/a%20b/"}])", "invalid locations[0].path: only"},
      {"location never matched (//)", loc + R"("path":"/a//b/"}])",
       "invalid locations[0].path: no empty"},
      {"location never matched (..)", loc + R"("path":"/a/../b"}])",
       "invalid locations[0].path: no empty"},
      {"location never matched (.)", loc + R"("path":"/a/."}])",
       "invalid locations[0].path: no empty"},
      {"ACME challenge itself", loc + R"("path":"/.well-known/acme-challenge/"}])",
       "invalid locations[0].path: the ACME challenge location stays the agent's"},
      {"inside the ACME challenge", loc + R"("path":"/.well-known/acme-challenge/x"}])",
       "invalid locations[0].path: the ACME challenge"},
      {"same path twice",
       R"("upstream":"u:1","locations":[{"path":"/a/","upstreams":[{"address":"a:1"}]},)"
       R"({"path":"/a/","upstreams":[{"address":"b:1"}]}])",
       "invalid locations[1].path: /a/ is given twice"},
      {"location without servers", R"("upstream":"u:1","locations":[{"path":"/a/"}])",
       "invalid locations[0].upstreams: a location needs at least one server"},
      {"location server",
       R"("upstream":"u:1","locations":[{"path":"/a/","upstreams":[{"address":"a:1","weight":0}]}])",
       "invalid locations[0].upstreams[0].weight"},
      {"location health",
       R"("upstream":"u:1","locations":[{"path":"/a/","upstreams":[{"address":"a:1"}],)"
       R"("health":{"fall":0}}])",
       "invalid locations[0].health.fall"},
      {"location lb",
       R"("upstream":"u:1","locations":[{"path":"/a/","upstreams":[{"address":"a:1"}],)"
       R"("lb":"x"}])",
       "invalid locations[0].lb"},
  };
  for (const Case& c : cases) {
    auto r = decode(c.keys);
    ASSERT_TRUE(r) << c.label << ": " << r.error().message();
    auto v = validateRoute(*r);
    ASSERT_FALSE(v) << c.label;
    EXPECT_TRUE(v.error().message().starts_with(c.error)) << c.label << ": " << v.error().message();
  }

  std::string many = R"("upstreams":[)";
  for (int i = 0; i < 65; ++i) {
    many += std::string(i ? "," : "") + R"({"address":"a:)" + std::to_string(i + 1) + R"("})";
  }
  auto r = decode(many + "]");
  ASSERT_TRUE(r);
  EXPECT_EQ(validateRoute(*r).error().message(), "invalid upstreams: at most 64 servers");
}

TEST(PoolSpec, DurationsStatusesAddresses) {
  EXPECT_EQ(parseDuration("500ms"), std::chrono::milliseconds(500));
  EXPECT_EQ(parseDuration("2m"), std::chrono::minutes(2));
  for (const char* bad : {"", "s", "1", "1.5s", "-1s", "1S", "1234567s", " 1s", "1s "}) {
    EXPECT_FALSE(parseDuration(bad)) << bad;
  }

  EXPECT_TRUE(statusExpected("200-399", 302));
  EXPECT_FALSE(statusExpected("200-399", 404));
  EXPECT_TRUE(statusExpected("200,204,500-503", 502));
  EXPECT_FALSE(statusExpected("200,204", 201));

  auto a = parseAddress("[::1]:8080");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->host, "[::1]");
  EXPECT_EQ(a->port, 8080);
  a = parseAddress("backend.local:1");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->host, "backend.local");
  EXPECT_FALSE(parseAddress("-a:1"));
  EXPECT_FALSE(parseAddress("a..b:1"));
  EXPECT_FALSE(parseAddress("a_b:1"));
}

TEST(PoolSpec, LineRoundTripAndDamage) {
  auto r = decode(
      R"("upstreams":[{"address":"A.Internal:80","weight":2},{"address":"b:1","backup":true}],)"
      R"("health":{"host":"X.Example","expect_body":"line\nfeed \"quoted\""},)"
      R"("locations":[{"path":"/api/","strip_prefix":true,"upstreams":[{"address":"c:2"}],)"
      R"("lb":"ip_hash"}])");
  ASSERT_TRUE(r);
  ASSERT_TRUE(validateRoute(*r));
  const RoutePools pools = r->routePools();
  EXPECT_EQ(pools.main->servers[0].address, "a.internal:80");
  EXPECT_EQ(pools.main->lb, "round_robin");
  EXPECT_EQ(pools.main->health->host, "x.example");
  EXPECT_EQ(pools.locations[0].pool.lb, "ip_hash");

  const std::string line = poolsLine(pools);
  EXPECT_EQ(line,
            "# pools {\"upstreams\":[{\"address\":\"a.internal:80\",\"weight\":2,\"backup\":false,"
            "\"max_fails\":1,\"fail_timeout\":\"10s\"},{\"address\":\"b:1\",\"weight\":1,"
            "\"backup\":true,\"max_fails\":1,\"fail_timeout\":\"10s\"}],\"lb\":\"round_robin\","
            "\"health\":{\"type\":\"http\",\"path\":\"/\",\"interval\":\"1s\",\"timeout\":\"1s\","
            "\"rise\":2,\"fall\":2,\"expect_status\":\"200-399\",\"expect_body\":\"line\\nfeed "
            "\\\"quoted\\\"\",\"host\":\"x.example\"},\"locations\":[{\"path\":\"/api/\","
            "\"strip_prefix\":true,\"websocket\":false,\"upstreams\":[{\"address\":\"c:2\","
            "\"weight\":1,\"backup\":false,\"max_fails\":1,\"fail_timeout\":\"10s\"}],"
            "\"lb\":\"ip_hash\"}]}\n");
  const std::string text = "# Managed by zentrop-agent. Do not edit.\n" + line + "server {\n}\n";
  auto back = poolsOfRouteText(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, pools);

  EXPECT_EQ(poolsLine(RoutePools{}), "");
  auto none = poolsOfRouteText("# Managed by zentrop-agent. Do not edit.\nserver {\n}\n");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // A hand edit that would put a directive into the pool file is not taken.
  const std::pair<const char*, std::string> damaged[] = {
      {"not JSON", "# pools {\"upstreams\":[\n"},
      {"failing the checks", "# pools {\"upstreams\":[{\"address\":\"a:1 down\"}]}\n"},
      {"wrong type", "# pools {\"upstreams\":\"a:1\"}\n"},
  };
  for (const auto& [label, bad] : damaged) {
    auto d = poolsOfRouteText("# Managed by zentrop-agent. Do not edit.\n" + bad + "server {}\n");
    EXPECT_FALSE(d) << label;
  }
}

}  // namespace
}  // namespace agent::pools
