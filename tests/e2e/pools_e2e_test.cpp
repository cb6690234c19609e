// Routes with several upstream servers and paths, through the running agent
// and real nginx, with small loopback backends that answer, fail, refuse or
// hang: balancing, backup, strip_prefix as nginx applies it, the health
// checker marking servers down and up (refused, 503, hung, slow, flapping,
// all down), its state across a PUT, a rollback and a restart, and drains.
//
// Time budget: the health cases probe every 300 ms and take a few seconds
// each; the slowest (flapping, restart) stay under 30 s.
#include <unistd.h>

#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "e2e/harness.h"
#include "support/backend.h"
#include "support/file_state.h"

namespace e2e {
namespace {

using support::Backend;
using support::readFile;
using Json = nlohmann::ordered_json;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kHealthState = "/var/lib/zentrop-agent/upstream-health.json";

Json servers(const std::vector<const Backend*>& backends, Json extra = Json::object()) {
  Json out = Json::array();
  for (const Backend* b : backends) {
    Json s = {{"address", b->address()}};
    for (auto& [k, v] : extra.items()) {
      s[k] = v;
    }
    out.push_back(s);
  }
  return out;
}

// A check every 300 ms, two in a row to change a verdict.
Json fastCheck(Json extra = Json::object()) {
  Json h = {
      {"path", "/healthz"}, {"interval", "300ms"}, {"timeout", "300ms"}, {"rise", 2}, {"fall", 2}};
  for (auto& [k, v] : extra.items()) {
    h[k] = v;
  }
  return h;
}

class Pools : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    ASSERT_TRUE(startNginx());
    ASSERT_TRUE(startAgent(options()));
  }
  AgentOptions options() {
    AgentOptions o = agentOptions();
    o.args = {"-nginx-conf-dir", nginx().confDir()};
    return o;
  }
  HttpResponse put(const Json& req) {
    return agent().send(
        {"PUT", "/api/v1/routes", {{"Authorization", "Bearer " + agent().token()}}, req.dump()},
        seconds(60));
  }
  std::string routeFile(const std::string& domain) {
    return nginx().confDir() + "/zentrop-" + domain + ".conf";
  }
  std::string poolFile(const std::string& domain) {
    return nginx().confDir() + "/zentropagent-pool-" + domain + ".conf";
  }
  HttpResponse via(const std::string& host, const std::string& target) {
    return support::httpRequest(80, {"GET", target, {{"Host", host}}, ""}, milliseconds(15000));
  }
  Json health(const std::string& domain) {
    auto r = agent().get("/api/v1/routes/" + domain + "/health");
    EXPECT_EQ(r.status, 200) << r.body;
    return jsonBody(r);
  }
  // The server at address in the pool of location, as GET health shows it.
  Json server(const std::string& domain, const std::string& address,
              const std::string& location = "/") {
    const Json h = health(domain);
    for (const Json& p : h["pools"]) {
      if (p["location"] == location) {
        for (const Json& s : p["servers"]) {
          if (s["address"] == address) {
            return s;
          }
        }
      }
    }
    return nullptr;
  }
  // Polls until done holds, at most limit.
  ::testing::AssertionResult within(seconds limit, const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) {
        return ::testing::AssertionSuccess();
      }
      usleep(50000);
    }
    return ::testing::AssertionFailure() << "not within " << limit.count() << " s";
  }
  bool markedDown(const std::string& domain, const Backend& b) {
    return support::fileExists(poolFile(domain)) &&
           readFile(poolFile(domain))
                   .find(b.address() +
                         " weight=1 max_fails=1 fail_timeout=10s "
                         "down;") != std::string::npos;
  }
  bool stateIs(const std::string& domain, const Backend& b, const std::string& state,
               bool inRotation, const std::string& location = "/") {
    Json s = server(domain, b.address(), location);
    return !s.is_null() && s["state"] == state && s["in_rotation"] == inRotation;
  }
  // Health changes counted so far (the change counters by kind).
  int healthChanges() {
    auto r = agent().get("/api/v1/metrics/prometheus");
    const std::string needle =
        "zentrop_agent_changes_total{kind=\"upstream_health\",outcome=\"applied\"} ";
    const size_t at = r.body.find(needle);
    return at == std::string::npos ? 0 : std::stoi(r.body.substr(at + needle.size()));
  }
};

TEST_F(Pools, BalancesOverServersWithBackupAndLocations) {
  Backend a, b, spare, api;
  Json req = {{"domain", "lb.example"},
              {"upstreams", servers({&a, &b})},
              {"locations",
               {{{"path", "/api/"}, {"strip_prefix", true}, {"upstreams", servers({&api})}},
                {{"path", "/raw/"}, {"upstreams", servers({&api})}}}}};
  req["upstreams"].push_back({{"address", spare.address()}, {"backup", true}});
  auto r = put(req);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string route = readFile(routeFile("lb.example"));
  EXPECT_NE(route.find("# pools {\"upstreams\":[{\"address\":\"" + a.address()), std::string::npos);
  EXPECT_NE(route.find("proxy_pass http://zentrop_lb_example_pool;"), std::string::npos) << route;
  EXPECT_EQ(readFile(poolFile("lb.example")),
            "# Managed by zentrop-agent. Do not edit.\n"
            "upstream zentrop_lb_example_pool {\n"
            "    zone zentrop_lb_example_pool 64k;\n"
            "    server " +
                a.address() +
                " weight=1 max_fails=1 fail_timeout=10s;\n"
                "    server " +
                b.address() +
                " weight=1 max_fails=1 fail_timeout=10s;\n"
                "    server " +
                spare.address() +
                " weight=1 max_fails=1 fail_timeout=10s backup;\n"
                "    keepalive 16;\n"
                "}\n"
                "\n"
                "upstream zentrop_lb_example_loc1 {\n"
                "    zone zentrop_lb_example_loc1 64k;\n"
                "    server " +
                api.address() +
                " weight=1 max_fails=1 fail_timeout=10s;\n"
                "    keepalive 16;\n"
                "}\n"
                "\n"
                "upstream zentrop_lb_example_loc2 {\n"
                "    zone zentrop_lb_example_loc2 64k;\n"
                "    server " +
                api.address() +
                " weight=1 max_fails=1 fail_timeout=10s;\n"
                "    keepalive 16;\n"
                "}\n");
  ASSERT_TRUE(serves("lb.example", 200));

  // Round robin over the two, never the backup while they answer.
  std::map<std::string, int> seen;
  for (int i = 0; i < 10; ++i) {
    auto got = via("lb.example", "/");
    ASSERT_EQ(got.status, 200) << got.body << got.error;
    ++seen[got.body];
  }
  EXPECT_EQ(seen["backend " + std::to_string(a.port())], 5);
  EXPECT_EQ(seen["backend " + std::to_string(b.port())], 5);
  EXPECT_TRUE(spare.requests().empty());
  EXPECT_EQ(b.requests().back().host, "lb.example");

  // A refused connection goes to the next server, not to the client.
  a.refuse();
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(via("lb.example", "/").status, 200) << i;
  }
  // Both refuse: the backup serves.
  b.refuse();
  auto got = via("lb.example", "/x");
  EXPECT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.body, "backend " + std::to_string(spare.port()));

  // No health check: the servers are listed, never probed.
  Json h = health("lb.example");
  EXPECT_EQ(h["all_down"], false);
  ASSERT_EQ(h["pools"].size(), 3u);
  EXPECT_EQ(h["pools"][0]["checked"], false);
  EXPECT_EQ(h["pools"][0]["servers"][2]["state"], "unchecked");
  EXPECT_EQ(h["pools"][1]["location"], "/api/");
  EXPECT_EQ(a.probes(), 0u);

  // Deleting the route takes its pool file along.
  r = agent().request("DELETE", "/api/v1/routes/lb.example");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(support::fileExists(poolFile("lb.example")));
}

// What the backend receives, through nginx, for each request URI: a
// location with strip_prefix passes the rest of the normalized URI after
// "/" (proxy_pass with a URI), one without passes the URI as sent.
TEST_F(Pools, StripPrefixFollowsProxyPassRules) {
  Backend backend;
  Json one = servers({&backend});
  auto r = put({{"domain", "strip.example"},
                {"upstream", "127.0.0.1:1"},
                {"locations",
                 {{{"path", "/api/"}, {"strip_prefix", true}, {"upstreams", one}},
                  {{"path", "/v1"}, {"strip_prefix", true}, {"upstreams", one}},
                  {{"path", "/keep/"}, {"upstreams", one}}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(eventually([&] { return via("strip.example", "/keep/").status == 200; }));
  struct Case {
    const char* sent;
    const char* received;  // nullptr: nginx answers itself (status)
    int status = 200;
  };
  const Case cases[] = {
      {"/api/x", "/x"},
      {"/api/", "/"},
      {"/api/a/b?q=1&r=%41", "/a/b?q=1&r=%41"},
      {"/api/a%20b", "/a%20b"},
      {"/api/%41", "/A"},
      {"/api/a%2Fb", "/a/b"},
      {"/api/x%3Fy", "/x%3Fy"},
      {"/api//x", "/x"},
      {"/api/./x", "/x"},
      {"/keep/../api/x", "/x"},
      // A prefix without its slash: nginx replaces exactly the prefix.
      {"/v1/x", "//x"},
      {"/v1x", "/x"},
      {"/v1", "/"},
      // The URI as sent, when nothing is stripped.
      {"/keep/x", "/keep/x"},
      {"/keep//x", "/keep//x"},
      {"/keep/%41?b=1", "/keep/%41?b=1"},
      // nginx sends a request for the prefix without its slash elsewhere.
      {"/api", nullptr, 301},
  };
  for (const Case& c : cases) {
    const size_t before = backend.requests().size();
    auto got = via("strip.example", c.sent);
    EXPECT_EQ(got.status, c.status) << c.sent << ": " << got.body;
    auto seen = backend.requests();
    if (c.received == nullptr) {
      EXPECT_EQ(seen.size(), before) << c.sent;
      EXPECT_TRUE(got.header("Location").ends_with("/api/")) << got.header("Location");
      continue;
    }
    ASSERT_EQ(seen.size(), before + 1) << c.sent;
    EXPECT_EQ(seen.back().target, c.received) << c.sent;
    EXPECT_EQ(seen.back().host, "strip.example") << c.sent;
  }
}

// The route's guards stand in front of every location; the ACME challenge
// location stays outside them; a location nginx would refuse never reaches
// the disk.
TEST_F(Pools, LocationsKeepTheRoutesGuardsAndBadPathsAreRefused) {
  Backend backend;
  auto r = put({{"domain", "guard.example"},
                {"upstream", backend.address()},
                {"allow_ips", {"10.9.9.9"}},
                {"locations", {{{"path", "/api/"}, {"upstreams", servers({&backend})}}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(eventually([&] { return via("guard.example", "/api/x").status == 403; }));
  EXPECT_EQ(via("guard.example", "/").status, 403);
  EXPECT_TRUE(backend.requests().empty());

  const std::pair<const char*, Json> refused[] = {
      {"invalid locations[1].path: /a/ is given twice",
       Json::array({
           {{"path", "/a/"}, {"upstreams", servers({&backend})}},
           {{"path", "/a/"}, {"upstreams", servers({&backend})}},
       })},
      {"invalid locations[0].path: the ACME challenge location stays the agent's",
       Json::array(
           {{{"path", "/.well-known/acme-challenge/x"}, {"upstreams", servers({&backend})}}})},
      {"invalid locations[0].upstreams[0].address",
       Json::array({{{"path", "/a/"}, {"upstreams", {{{"address", "127.0.0.1:1; return 200"}}}}}})},
  };
  for (const auto& [error, locations] : refused) {
    r = put({{"domain", "bad.example"}, {"upstream", backend.address()}, {"locations", locations}});
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_TRUE(
        jsonBody(r)["error"].get<std::string>().starts_with(std::string(error).substr(0, 30)))
        << r.body;
  }
  EXPECT_FALSE(support::fileExists(routeFile("bad.example")));
  EXPECT_FALSE(support::fileExists(poolFile("bad.example")));
}

// Refused, 503, hung and slow servers go out of rotation; a healthy one
// stays; each comes back once it answers again. Clients never see the
// refused one.
TEST_F(Pools, HealthCheckerMarksFailingServersDownAndBackUp) {
  Backend ok, refusing, unavailable, hung, slow;
  slow.answer(200, "", milliseconds(1500));
  auto r = put({{"domain", "hc.example"},
                {"upstreams", servers({&ok, &refusing, &unavailable, &hung, &slow})},
                {"health", fastCheck()}});
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(within(seconds(5), [&] { return ok.probes() >= 2; }));
  refusing.refuse();
  unavailable.answer(503);
  hung.hang();
  // Out once the agent reports it: its change tested, reloaded and served.
  ASSERT_TRUE(within(seconds(10), [&] {
    return stateIs("hc.example", refusing, "down", false) &&
           stateIs("hc.example", unavailable, "down", false) &&
           stateIs("hc.example", hung, "down", false) && stateIs("hc.example", slow, "down", false);
  })) << health("hc.example");
  EXPECT_TRUE(markedDown("hc.example", refusing) && markedDown("hc.example", unavailable) &&
              markedDown("hc.example", hung) && markedDown("hc.example", slow));
  EXPECT_FALSE(markedDown("hc.example", ok));
  Json s = server("hc.example", unavailable.address());
  EXPECT_EQ(s["state"], "down");
  EXPECT_EQ(s["in_rotation"], false);
  EXPECT_EQ(s["last_status"], 503);
  EXPECT_EQ(s["last_error"], "status 503, want 200-399");
  EXPECT_GE(s["consecutive_failures"].get<int>(), 2);
  EXPECT_EQ(s["transitions"], 1);
  EXPECT_EQ(server("hc.example", hung.address())["last_error"], "timed out after 300ms");
  EXPECT_TRUE(server("hc.example", refusing.address())["last_error"].get<std::string>().starts_with(
      "connect: "));
  // nginx serves the file: every request goes to the healthy one.
  for (int i = 0; i < 8; ++i) {
    auto got = via("hc.example", "/");
    EXPECT_EQ(got.status, 200) << got.error;
    EXPECT_EQ(got.body, "backend " + std::to_string(ok.port()));
  }
  // A health transition is no user change: no version, no drift.
  r = agent().get("/api/v1/routes/hc.example/versions");
  EXPECT_EQ(jsonBody(r)["versions"].size(), 0u) << r.body;
  r = agent().get("/api/v1/drift");
  EXPECT_EQ(jsonBody(r)["files"], Json::array()) << r.body;
  // The audit trail names the health checker and the transitions.
  r = agent().get("/api/v1/audit");
  bool audited = false;
  const Json entries = jsonBody(r)["entries"];
  for (const Json& e : entries) {
    if (e.value("who", "") == "health" && e.contains("transitions")) {
      audited = true;
      EXPECT_EQ(e["transitions"][0]["domain"], "hc.example");
      EXPECT_EQ(e["transitions"][0]["state"], "down");
    }
  }
  EXPECT_TRUE(audited) << r.body;
  // And the metrics (their snapshot follows the change within a second).
  const std::string up = "zentrop_agent_upstream_up{domain=\"hc.example\",location=\"/\",server=\"";
  EXPECT_TRUE(within(seconds(5), [&] {
    r = agent().get("/api/v1/metrics/prometheus");
    return r.body.find(up + hung.address() + "\"} 0") != std::string::npos &&
           r.body.find(up + ok.address() + "\"} 1") != std::string::npos;
  })) << r.body;
  EXPECT_NE(r.body.find("zentrop_agent_upstream_transitions_total{domain=\"hc.example\""),
            std::string::npos);
  EXPECT_NE(r.body.find("zentrop_agent_health_probe_seconds_count "), std::string::npos);

  refusing.listenAgain();
  unavailable.answer();
  hung.answer();
  slow.answer();
  ASSERT_TRUE(within(seconds(15), [&] {
    return stateIs("hc.example", refusing, "up", true) &&
           stateIs("hc.example", unavailable, "up", true) &&
           stateIs("hc.example", hung, "up", true) && stateIs("hc.example", slow, "up", true);
  })) << health("hc.example");
  EXPECT_EQ(readFile(poolFile("hc.example")).find(" down;"), std::string::npos);
}

// Every server fails: all stay in rotation and the route says so.
TEST_F(Pools, AllServersDownStayInRotation) {
  Backend a, b;
  auto r =
      put({{"domain", "all.example"}, {"upstreams", servers({&a, &b})}, {"health", fastCheck()}});
  ASSERT_EQ(r.status, 200) << r.body;
  a.refuse();
  ASSERT_TRUE(within(seconds(8), [&] { return stateIs("all.example", a, "down", false); }));
  EXPECT_TRUE(markedDown("all.example", a));
  b.refuse();
  ASSERT_TRUE(within(seconds(8), [&] { return health("all.example")["all_down"] == true; }));
  EXPECT_EQ(readFile(poolFile("all.example")).find(" down;"), std::string::npos)
      << readFile(poolFile("all.example"));
  EXPECT_TRUE(stateIs("all.example", a, "down", true));
  EXPECT_TRUE(stateIs("all.example", b, "down", true));
  // The first to answer again is the one in rotation.
  b.listenAgain();
  ASSERT_TRUE(within(seconds(10), [&] { return stateIs("all.example", b, "up", true); }));
  EXPECT_TRUE(stateIs("all.example", a, "down", false));
  EXPECT_TRUE(markedDown("all.example", a));
  EXPECT_EQ(health("all.example")["all_down"], false);
}

// A server that fails and recovers every 400 ms costs at most one change
// per hold-down (5 s).
TEST_F(Pools, FlappingCostsOneChangePerHoldDown) {
  Backend steady, flapping;
  auto r = put({{"domain", "flap.example"},
                {"upstreams", servers({&steady, &flapping})},
                {"health", fastCheck({{"rise", 1}, {"fall", 1}, {"interval", "100ms"}})}});
  ASSERT_EQ(r.status, 200) << r.body;
  const int before = healthChanges();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 30; ++i) {
    if (i % 2 == 0) {
      flapping.refuse();
    } else {
      flapping.listenAgain();
    }
    usleep(400000);
  }
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const int changes = healthChanges() - before;
  EXPECT_GE(changes, 1);
  EXPECT_LE(changes, static_cast<int>(took / 5) + 1) << took << " s";
  // Clients were served throughout by the steady one or the flapping one.
  EXPECT_EQ(via("flap.example", "/").status, 200);
}

// A server marked down stays down through a PUT of the route, a rollback and
// a restart of the agent, until it passes rise probes.
TEST_F(Pools, HealthStateSurvivesPutRollbackAndRestart) {
  Backend a, b;
  Json req = {{"domain", "keep.example"},
              {"upstreams", servers({&a, &b})},
              {"health", fastCheck({{"rise", 3}})}};
  ASSERT_EQ(put(req).status, 200);
  a.refuse();
  ASSERT_TRUE(within(seconds(8), [&] { return stateIs("keep.example", a, "down", false); }));

  // A PUT that changes b's weight keeps a out.
  req["upstreams"][1]["weight"] = 3;
  auto r = put(req);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(markedDown("keep.example", a));
  EXPECT_NE(readFile(poolFile("keep.example")).find(b.address() + " weight=3"), std::string::npos);
  // A rollback to the first version keeps it out too, and brings weight 1.
  r = agent().get("/api/v1/routes/keep.example/versions");
  Json versions = jsonBody(r)["versions"];
  ASSERT_EQ(versions.size(), 1u) << r.body;
  r = agent().request("POST", "/api/v1/routes/keep.example/versions/" +
                                  versions[0]["name"].get<std::string>() + "/rollback");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(markedDown("keep.example", a));
  EXPECT_NE(readFile(poolFile("keep.example")).find(b.address() + " weight=1"), std::string::npos);

  // The state file holds the verdict; a restart keeps it.
  EXPECT_NE(readFile(kHealthState).find(a.address()), std::string::npos);
  ASSERT_TRUE(agent().stop());
  ASSERT_TRUE(startAgent(options()));
  Json s = server("keep.example", a.address());
  EXPECT_EQ(s["state"], "down") << s;
  EXPECT_EQ(s["in_rotation"], false);
  a.listenAgain();
  ASSERT_TRUE(within(seconds(10), [&] { return stateIs("keep.example", a, "up", true); }));
  EXPECT_FALSE(markedDown("keep.example", a));
}

// A drain takes a server out by a change while its open request finishes,
// counts nginx's connections to it until none is left, and undrain puts it
// back.
TEST_F(Pools, DrainWaitsForTheOpenRequest) {
  Backend primary, backup;
  primary.answer(200, "slow", milliseconds(2500));
  Json req = {{"domain", "drain.example"}, {"upstreams", servers({&primary})}};
  req["upstreams"].push_back({{"address", backup.address()}, {"backup", true}});
  ASSERT_EQ(put(req).status, 200);
  ASSERT_TRUE(eventually([&] { return primary.openConnections() == 0; }));
  auto open = std::async(std::launch::async, [&] { return via("drain.example", "/long"); });
  ASSERT_TRUE(within(seconds(5), [&] { return primary.openConnections() == 1; }));

  auto r = agent().request("POST", "/api/v1/routes/drain.example/upstreams/drain",
                           Json{{"address", primary.address()}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = jsonBody(r);
  EXPECT_EQ(j["drained"], true);
  EXPECT_EQ(j["locations"], Json::array({"/"}));
  EXPECT_EQ(j["connections"], 1) << r.body;
  EXPECT_NE(readFile(poolFile("drain.example"))
                .find(primary.address() + " weight=1 max_fails=1 fail_timeout=10s down;"),
            std::string::npos);
  Json s = server("drain.example", primary.address());
  EXPECT_EQ(s["drained"], true);
  EXPECT_EQ(s["in_rotation"], false);
  // New requests go to the backup; the open one finishes where it began.
  EXPECT_EQ(via("drain.example", "/").body, "backend " + std::to_string(backup.port()));
  r = agent().request("POST", "/api/v1/routes/drain.example/upstreams/drain",
                      Json{{"address", primary.address()}, {"wait", 10}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(jsonBody(r)["connections"], 0) << r.body;
  auto finished = open.get();
  EXPECT_EQ(finished.status, 200);
  EXPECT_EQ(finished.body, "slow");

  // The last server in rotation is not drained; an unknown one is not found.
  r = agent().request("POST", "/api/v1/routes/drain.example/upstreams/drain",
                      Json{{"address", backup.address()}}.dump());
  EXPECT_EQ(r.status, 409) << r.body;
  r = agent().request("POST", "/api/v1/routes/drain.example/upstreams/drain",
                      Json{{"address", "127.0.0.1:1"}}.dump());
  EXPECT_EQ(r.status, 404) << r.body;

  r = agent().request("POST", "/api/v1/routes/drain.example/upstreams/undrain",
                      Json{{"address", primary.address()}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(readFile(poolFile("drain.example")).find(" down;"), std::string::npos);
  primary.answer();
  EXPECT_TRUE(eventually([&] {
    return via("drain.example", "/").body == "backend " + std::to_string(primary.port());
  }));
}

}  // namespace
}  // namespace e2e
