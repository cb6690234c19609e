// A batch of route changes through the running agent and real nginx: one
// change for all items, so it is served whole or leaves every file as it was
// (bytes, mode, owner and group, or absence), whether nginx's test refuses it,
// the running master refuses it, an item is invalid or a tag is stale.
//
// Time budget: five cases of a few seconds each (one nginx and one agent
// start per case); under a minute in all.
#include <nlohmann/json.hpp>
#include <optional>

#include "e2e/harness.h"
#include "support/file_state.h"
#include "support/upstream.h"

namespace e2e {
namespace {

using support::PathStates;
using support::sameStates;
using Json = nlohmann::ordered_json;

const std::string kStateDir = "/var/lib/zentrop-agent";
// The port of a server of the user's that makes the master refuse reloads.
constexpr uint16_t kHeldPort = 8099;

support::Headers basicAuth(const std::string& user, const std::string& password) {
  return {{"Authorization", "Basic " + base64(user + ":" + password)}};
}

class RouteBatch : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    ASSERT_TRUE(startNginx());
    AgentOptions o = agentOptions();
    o.args = {"-nginx-conf-dir", nginx().confDir()};
    ASSERT_TRUE(startAgent(o));
    // A host no route names gets 404 rather than the first route's server.
    ASSERT_TRUE(
        support::writeFile(nginx().confDir() + "/user-default.conf",
                           "server {\n    listen 80 default_server;\n    return 404;\n}\n"));
    auto r = call("POST", "/api/v1/nginx/reload", Json::object());
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_TRUE(serves("unknown.example", 404));
  }

  // Every file a batch may touch: the managed directory (route files, their
  // versions, the zone file), the password files and the limit state.
  PathStates files() {
    return support::pathStates(
        {nginx().confDir(), kStateDir + "/basicauth", kStateDir + "/route-limits.json"});
  }
  Json route(const std::string& domain, Json extra = Json::object()) const {
    Json j = {{"domain", domain}, {"upstream", "127.0.0.1:" + std::to_string(upstream.port())}};
    for (auto& [k, v] : extra.items()) {
      j[k] = v;
    }
    return j;
  }
  HttpResponse call(const std::string& method, const std::string& target, const Json& body) {
    return agent().send(
        {method, target, {{"Authorization", "Bearer " + agent().token()}}, body.dump()},
        std::chrono::seconds(60));
  }
  HttpResponse batch(const Json& body) { return call("POST", "/api/v1/routes/batch", body); }
  // Two routes in force: old.example with a connection limit, and
  // auth.example with alice's password "secret".
  void publish() {
    auto r = batch({{"put",
                     {route("old.example", {{"conn_limit_max", 3}}),
                      route("auth.example",
                            {{"basic_auth_user", "alice"}, {"basic_auth_password", "secret"}})}}});
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_TRUE(serves("old.example", 200));
    ASSERT_TRUE(serves("auth.example", 200, basicAuth("alice", "secret")));
  }
  void stillServed() {
    EXPECT_TRUE(serves("old.example", 200));
    EXPECT_TRUE(serves("auth.example", 200, basicAuth("alice", "secret")));
    EXPECT_TRUE(serves("new.example", 404));
  }
  // A mixed batch over what publish() put in force: a new route with a
  // generated password, a changed password, a deletion, and extra items.
  Json mixed(Json extraPuts = Json::array()) const {
    Json puts = {
        route("new.example", {{"basic_auth_user", "bob"}, {"conn_limit_max", 5}}),
        route("auth.example", {{"basic_auth_user", "alice"}, {"basic_auth_password", "changed"}})};
    for (auto& p : extraPuts) {
      puts.push_back(p);
    }
    return {{"put", puts}, {"delete", {"old.example"}}};
  }

  support::EchoUpstream upstream;
};

TEST_F(RouteBatch, PutsAndDeletesAreServedTogether) {
  ASSERT_NO_FATAL_FAILURE(publish());
  auto r = batch(mixed());
  ASSERT_EQ(r.status, 200) << r.body;
  Json items = jsonBody(r)["items"];
  ASSERT_EQ(items.size(), 3u) << r.body;
  EXPECT_EQ(items[0]["outcome"], "created") << r.body;
  EXPECT_EQ(items[1]["outcome"], "updated") << r.body;
  EXPECT_EQ(items[2]["outcome"], "deleted") << r.body;
  const std::string generated = items[0].value("basic_auth_password", "");
  ASSERT_EQ(generated.size(), 16u) << r.body;

  // The reply came once nginx served the batch.
  EXPECT_EQ(viaNginx("new.example").status, 401);
  EXPECT_EQ(viaNginx("new.example", basicAuth("bob", generated)).status, 200);
  EXPECT_TRUE(serves("auth.example", 200, basicAuth("alice", "changed")));
  EXPECT_TRUE(serves("auth.example", 401, basicAuth("alice", "secret")));
  EXPECT_TRUE(serves("old.example", 404));
  EXPECT_FALSE(support::fileExists(nginx().confDir() + "/zentrop-old.example.conf"));
  EXPECT_EQ(support::readFile(kStateDir + "/route-limits.json"), R"({"new.example":{"conn":5}})");
  // auth.example keeps its old state as a version.
  Json versions = jsonBody(agent().get("/api/v1/routes/auth.example/versions"))["versions"];
  EXPECT_EQ(versions.size(), 1u) << versions.dump();
}

// Refusals: every file of every item as before, and nginx still serves
// what it served.
TEST_F(RouteBatch, RefusedByNginxsTestNamesTheDomain) {
  ASSERT_NO_FATAL_FAILURE(publish());
  const PathStates before = files();
  auto r = batch(mixed({route("bad.example", {{"tls", true}}), route("ok.example")}));
  EXPECT_EQ(r.status, 502) << r.body;
  Json j = jsonBody(r);
  EXPECT_EQ(j.value("domain", ""), "bad.example") << r.body;
  EXPECT_TRUE(j.value("error", "").starts_with("nginx config rejected: ")) << r.body;
  EXPECT_TRUE(sameStates(before, files()));
  stillServed();
}

TEST_F(RouteBatch, RefusedByTheMasterPutsEveryFileBack) {
  ASSERT_NO_FATAL_FAILURE(publish());
  // From here on the master refuses every reload while nginx's test passes:
  // a server of the user's listens on a port this test holds.
  HeldPort held(kHeldPort);
  ASSERT_TRUE(held.ok());
  ASSERT_TRUE(support::writeFile(nginx().confDir() + "/user-held.conf",
                                 "server {\n    listen " + std::to_string(kHeldPort) +
                                     ";\n    server_name held.example;\n    return 204;\n}\n"));
  const PathStates before = files();
  auto r = batch(mixed());
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_FALSE(jsonBody(r).value("error", "").empty()) << r.body;
  EXPECT_TRUE(sameStates(before, files()));
  stillServed();
}

TEST_F(RouteBatch, InvalidItemsAreAllNamedAndNothingIsWritten) {
  ASSERT_NO_FATAL_FAILURE(publish());
  const PathStates before = files();
  Json body = mixed({route("a..example"), route("ok.example", {{"conn_limit_max", 70000}})});
  body["delete"].push_back("new.example");
  auto r = batch(body);
  EXPECT_EQ(r.status, 400) << r.body;
  Json j = jsonBody(r);
  EXPECT_EQ(j["invalid"],
            Json::parse(R"([{"error":"invalid domain","item":"put[2]"},)"
                        R"({"error":"invalid conn_limit_max: at most 65535","item":"put[3]"},)"
                        R"({"error":"domain new.example already in put[0]","item":"delete[1]"}])"))
      << r.body;
  EXPECT_TRUE(sameStates(before, files()));
  stillServed();
}

TEST_F(RouteBatch, StaleTagNamesTheDomainAndNothingIsWritten) {
  ASSERT_NO_FATAL_FAILURE(publish());
  auto conf = agent().get("/api/v1/routes/auth.example/conf");
  ASSERT_EQ(conf.status, 200);
  const std::string tag = conf.header("ETag");
  ASSERT_FALSE(tag.empty());
  // Another writer changes auth.example after the tag was read.
  auto r = call("PUT", "/api/v1/routes",
                route("auth.example", {{"basic_auth_user", "alice"},
                                       {"basic_auth_password", "secret"},
                                       {"websocket", true}}));
  ASSERT_EQ(r.status, 200) << r.body;
  const PathStates before = files();
  Json body = mixed();
  body["if_match"] = {{"auth.example", tag}};
  r = batch(body);
  EXPECT_EQ(r.status, 412) << r.body;
  EXPECT_EQ(jsonBody(r).value("domain", ""), "auth.example") << r.body;
  EXPECT_TRUE(sameStates(before, files()));
  stillServed();
}

}  // namespace
}  // namespace e2e
