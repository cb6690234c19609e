// A batch of route changes through the running agent and real nginx: one
// change for all items, so it is served whole or leaves every file as it was
// (bytes, mode, owner and group, or absence), whether nginx's test refuses it,
// the running master refuses it, an item is invalid or a tag is stale. Each
// batch is in the audit trail as its request line and one line per item,
// and its items are counted by outcome.
//
// Time budget: six cases of a few seconds each (one nginx and one agent
// start per case); under a minute in all.
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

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
  HttpResponse batch(const Json& body, const std::string& query = "") {
    return call("POST", "/api/v1/routes/batch" + query, body);
  }
  // The newest n audit lines, whole batches.
  Json audit(int n = 1) {
    auto r = agent().get("/api/v1/audit?limit=" + std::to_string(n));
    EXPECT_EQ(r.status, 200) << r.body;
    return jsonBody(r)["entries"];
  }
  // The outcomes of the item lines that follow entries[at], checked to
  // belong to it.
  static std::vector<std::string> itemOutcomes(const Json& entries, size_t at = 0) {
    std::vector<std::string> out;
    const size_t n = entries.at(at).value("batch_items", 0);
    for (size_t i = 0; i < n && at + 1 + i < entries.size(); ++i) {
      const Json& e = entries[at + 1 + i];
      EXPECT_EQ(e["request_id"], entries[at]["request_id"]) << e.dump();
      EXPECT_EQ(e["batch_index"], i) << e.dump();
      out.push_back(e.value("outcome", ""));
    }
    return out;
  }
  // The value of a sample of the item counter, "" when it has none.
  std::string itemCount(const std::string& op, const std::string& outcome) {
    const std::string text = agent().get("/api/v1/metrics/prometheus").body;
    const std::string series =
        "\nzentrop_agent_route_batch_items_total{op=\"" + op + "\",outcome=\"" + outcome + "\"} ";
    const size_t at = text.find(series);
    if (at == std::string::npos) {
      return "";
    }
    const size_t start = at + series.size();
    return text.substr(start, text.find('\n', start) - start);
  }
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
  auto r = batch(mixed(), "?dry_run=1");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(jsonBody(r)["test_ok"], true) << r.body;
  r = batch(mixed());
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

  // The batch, then its dry run: each request line with its item lines,
  // a batch never cut by the limit (which counts lines).
  Json entries = audit(5);
  ASSERT_EQ(entries.size(), 8u) << entries.dump();
  EXPECT_EQ(entries[0]["batch_items"], 3) << entries.dump();
  EXPECT_EQ(entries[0]["status"], 200);
  EXPECT_EQ(itemOutcomes(entries), (std::vector<std::string>{"created", "updated", "deleted"}));
  EXPECT_EQ(entries[4]["dry_run"], true) << entries.dump();
  EXPECT_EQ(itemOutcomes(entries, 4), (std::vector<std::string>{"dry_run", "dry_run", "dry_run"}));
  // Each item lists its own files: the new route and its password file
  // (as a secret, without digests), the deleted route; the limit state is
  // the request's alone.
  auto paths = [](const Json& e) {
    std::map<std::string, std::pair<bool, bool>> out;  // path -> before, after present
    for (const Json& f : e["files"]) {
      if (f.value("secret", false)) {
        EXPECT_FALSE(f.contains("before") || f.contains("after")) << f.dump();
        const std::string change = f.value("change", "");
        out[f["path"]] = {change != "created", change != "removed"};
      } else {
        out[f["path"]] = {f["before"].is_string(), f["after"].is_string()};
      }
    }
    return out;
  };
  using Present = std::pair<bool, bool>;
  EXPECT_EQ(paths(entries[1]), (std::map<std::string, Present>{
                                   {nginx().confDir() + "/zentrop-new.example.conf", {false, true}},
                                   {kStateDir + "/basicauth/new.example.htpasswd", {false, true}}}))
      << entries[1].dump();
  for (const Json& f : entries[1]["files"]) {
    if (f["path"] == kStateDir + "/basicauth/new.example.htpasswd") {
      EXPECT_EQ(f.value("secret", false), true) << f.dump();
    }
  }
  EXPECT_EQ(entries[1]["op"], "put");
  EXPECT_EQ(entries[1]["domain"], "new.example");
  EXPECT_EQ(paths(entries[3]),
            (std::map<std::string, Present>{
                {nginx().confDir() + "/zentrop-old.example.conf", {true, false}}}))
      << entries[3].dump();
  EXPECT_EQ(entries[3]["op"], "delete");
  EXPECT_TRUE(paths(entries[0]).contains(kStateDir + "/route-limits.json")) << entries[0].dump();
  EXPECT_EQ(support::readFile(kStateDir + "/audit.log").find(generated), std::string::npos);

  // publish() created two routes before.
  EXPECT_EQ(itemCount("put", "created"), "3");
  EXPECT_EQ(itemCount("put", "updated"), "1");
  EXPECT_EQ(itemCount("delete", "deleted"), "1");
  EXPECT_EQ(itemCount("put", "dry_run"), "2");
  EXPECT_EQ(itemCount("delete", "dry_run"), "1");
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
  // The item nginx named is refused with its line; the others were held
  // back; nothing was written.
  Json entries = audit();
  ASSERT_EQ(entries.size(), 6u) << entries.dump();
  EXPECT_EQ(itemOutcomes(entries),
            (std::vector<std::string>{"not_applied", "not_applied", "refused", "not_applied",
                                      "not_applied"}));
  EXPECT_EQ(entries[3]["domain"], "bad.example");
  EXPECT_EQ(entries[3]["error"], j["error"]);
  for (const Json& e : entries) {
    EXPECT_EQ(e["files"], Json::array()) << e.dump();
  }
  EXPECT_EQ(itemCount("put", "refused"), "1");
  EXPECT_EQ(itemCount("delete", "not_applied"), "1");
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
  const std::string error = jsonBody(r).value("error", "");
  EXPECT_FALSE(error.empty()) << r.body;
  EXPECT_TRUE(sameStates(before, files()));
  stillServed();
  // nginx's line names no item of the batch: every item is refused with it.
  Json entries = audit();
  EXPECT_EQ(itemOutcomes(entries), (std::vector<std::string>{"refused", "refused", "refused"}))
      << entries.dump();
  for (size_t i = 1; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i]["error"], error);
  }
}

// A route whose name a server block nginx reads first already serves on
// its port would not be served: a batch refuses it as PUT does, naming the
// item, and nothing is written. A block of the same name on another port is
// served beside a route, and neither refuses it.
TEST_F(RouteBatch, ShadowedItemIsRefusedAsPutRefusesIt) {
  const std::string taken = nginx().confDir() + "/user-taken.conf";
  ASSERT_TRUE(support::writeFile(
      taken, "server {\n    listen 80;\n    server_name taken.example;\n    return 204;\n}\n"));
  ASSERT_TRUE(support::writeFile(nginx().confDir() + "/user-elsewhere.conf",
                                 "server {\n    listen 8089;\n    server_name elsewhere.example "
                                 "beside.example;\n    return 204;\n}\n"));
  ASSERT_EQ(call("POST", "/api/v1/nginx/reload", Json::object()).status, 200);
  ASSERT_TRUE(serves("taken.example", 204));

  const PathStates before = files();
  auto r = batch({{"put", {route("ok.example"), route("taken.example")}}});
  EXPECT_EQ(r.status, 409) << r.body;
  const Json j = jsonBody(r);
  const std::string refusal =
      "nginx ignores the route: another server block is named taken.example in " + taken;
  EXPECT_EQ(j.value("domain", ""), "taken.example") << r.body;
  EXPECT_EQ(j.value("error", ""), refusal) << r.body;
  EXPECT_TRUE(sameStates(before, files()));
  EXPECT_TRUE(serves("taken.example", 204));
  EXPECT_TRUE(serves("ok.example", 404));
  Json entries = audit();
  EXPECT_EQ(itemOutcomes(entries), (std::vector<std::string>{"not_applied", "refused"}))
      << entries.dump();
  EXPECT_EQ(itemCount("put", "refused"), "1");

  r = call("PUT", "/api/v1/routes", route("taken.example"));
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(jsonBody(r).value("error", ""), refusal);
  EXPECT_TRUE(sameStates(before, files()));

  r = batch({{"put", {route("elsewhere.example")}}});
  EXPECT_EQ(r.status, 200) << r.body;
  r = call("PUT", "/api/v1/routes", route("beside.example"));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(serves("elsewhere.example", 200));
  EXPECT_TRUE(serves("beside.example", 200));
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
  Json entries = audit();
  EXPECT_EQ(itemOutcomes(entries),
            (std::vector<std::string>{"not_applied", "not_applied", "invalid", "invalid",
                                      "not_applied", "invalid"}))
      << entries.dump();
  EXPECT_EQ(entries[3]["domain"], nullptr);
  EXPECT_EQ(entries[3]["error"], "invalid domain");
  EXPECT_EQ(entries[6]["error"], "domain new.example already in put[0]");

  // A body that is no batch names no item (the reply check holds these
  // against the document too).
  r = agent().send(
      {"POST", "/api/v1/routes/batch", {{"Authorization", "Bearer " + agent().token()}}, "[1"});
  EXPECT_EQ(r.body, "{\"error\":\"invalid JSON\"}\n");
  Json many = Json::object();
  for (int i = 0; i < 1001; ++i) {
    many["delete"].push_back("d" + std::to_string(i) + ".example");
  }
  r = batch(many);
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_FALSE(jsonBody(r).contains("invalid")) << r.body;
  EXPECT_TRUE(sameStates(before, files()));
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
  Json entries = audit();
  EXPECT_EQ(itemOutcomes(entries),
            (std::vector<std::string>{"not_applied", "precondition_failed", "not_applied"}))
      << entries.dump();
  EXPECT_EQ(entries[2]["domain"], "auth.example");
  EXPECT_EQ(entries[2]["error"], jsonBody(r)["error"]);
  EXPECT_EQ(itemCount("put", "precondition_failed"), "1");
}

}  // namespace
}  // namespace e2e
