#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "agent/routes/etag.h"
#include "agent/routes/limits.h"
#include "agent/routes/routes.h"
#include "base/json.h"
#include "support/route_env.h"

namespace agent {
namespace {

using support::fileExists;
using support::fileTree;
using support::readFile;
using support::replyJson;
using support::route;
using support::RouteEnv;
using support::with;

api::Reply dryRun(RouteEnv& env, const base::Json& body, const std::string& query = "dry_run=1",
                  const std::string& ifMatch = "") {
  api::Request req;
  req.method = "PUT";
  req.query = query;
  req.ifMatch = ifMatch;
  req.body = body.dump();
  return env.server->routes().putRoute(req);
}

TEST(DryRun, RendersDiffsAndTestsWithoutChangingAnything) {
  RouteEnv env;
  ASSERT_EQ(env.put(with(route("a.example"), {{"rate_limit_rate", 10}})).status, 200);
  const std::string current = readFile(env.routeFile("a.example"));
  const auto before = fileTree({env.confDir(), env.stateDir()});
  const int reloads = env.nginx.countRuns("-s reload");

  struct Case {
    const char* label;
    base::Json req;
    bool testOk;
    const char* diffHas;  // a line the diff must hold
    const char* errorHas;
  } cases[] = {
      // The new zone is declared only in the candidate zone file: nginx
      // accepts the route only if the test sees that file too.
      {"change of an existing route with a new connection limit",
       with(route("a.example"), {{"rate_limit_rate", 20}, {"conn_limit_max", 5}}), true,
       "+        limit_conn zentrop_a_example_conn 5;\n", ""},
      {"new route with a request limit", with(route("b.example"), {{"rate_limit_rate", 3}}), true,
       "--- /dev/null\n", ""},
      {"port nginx refuses", route("a.example", "127.0.0.1:99999"), false,
       "+        proxy_pass http://127.0.0.1:99999;\n", "invalid port"},
      {"basic auth with a generated password",
       with(route("c.example"), {{"basic_auth_user", "admin"}}), true, "auth_basic", ""},
  };
  for (const auto& c : cases) {
    api::Reply r = dryRun(env, c.req);
    ASSERT_EQ(r.status, 200) << c.label << ": " << r.body;
    base::Json j = replyJson(r);
    EXPECT_EQ(j["dry_run"], true) << c.label;
    EXPECT_EQ(j["test_ok"], c.testOk) << c.label << ": " << j.value("test_error", "");
    EXPECT_NE(j["diff"].get<std::string>().find(c.diffHas), std::string::npos)
        << c.label << ":\n"
        << j["diff"].get<std::string>();
    EXPECT_EQ(j.contains("test_error"), !c.testOk) << c.label;
    if (!c.testOk) {
      EXPECT_NE(j["test_error"].get<std::string>().find(c.errorHas), std::string::npos)
          << c.label << ": " << j["test_error"];
    }
    EXPECT_TRUE(r.headers.empty()) << c.label;
  }
  // nginx's complaint names the route file and the line of the refused
  // directive, as a real change's test would, and not the copy it tested.
  {
    const base::Json j = replyJson(dryRun(env, route("a.example", "127.0.0.1:99999")));
    const std::string content = j["content"], error = j.value("test_error", "");
    const size_t at = content.find("proxy_pass http://127.0.0.1:99999;");
    ASSERT_NE(at, std::string::npos) << content;
    const auto line = 1 + std::ranges::count(content.substr(0, at), '\n');
    EXPECT_NE(error.find("invalid port in upstream \"127.0.0.1:99999\" in " +
                         env.routeFile("a.example") + ":" + std::to_string(line) + "\n"),
              std::string::npos)
        << error;
    EXPECT_NE(error.find("configuration file " + env.nginx.confPath() + " test failed"),
              std::string::npos)
        << error;
    EXPECT_EQ(error.find("zentrop-candidate-"), std::string::npos) << error;
  }
  EXPECT_EQ(fileTree({env.confDir(), env.stateDir()}), before);
  EXPECT_EQ(env.nginx.countRuns("-s reload"), reloads);
  EXPECT_FALSE(fileExists(basicAuthFilePath(env.stateDir(), "c.example")));

  // The rendered file is what the real change then writes.
  const base::Json change =
      with(route("a.example"), {{"rate_limit_rate", 20}, {"conn_limit_max", 5}});
  const std::string rendered = replyJson(dryRun(env, change))["content"];
  ASSERT_EQ(env.put(change).status, 200);
  EXPECT_EQ(readFile(env.routeFile("a.example")), rendered);
  EXPECT_NE(rendered, current);
}

TEST(DryRun, TestsTheRepairOfARefusedConfiguration) {
  RouteEnv env;
  // nginx refuses the live files, so there is no `nginx -T` view to name
  // the main file; the candidate replaces the file it refuses.
  ASSERT_TRUE(support::writeFile(env.routeFile("a.example"), "broken;\n"));
  ASSERT_FALSE(env.nginxAccepts());
  base::Json j = replyJson(dryRun(env, route("a.example")));
  EXPECT_EQ(j["test_ok"], true) << j.dump();
  EXPECT_EQ(readFile(env.routeFile("a.example")), "broken;\n");
}

TEST(DryRun, RepliesAndRefusals) {
  RouteEnv env;
  // The password note says what the dry run did not do.
  base::Json j = replyJson(dryRun(env, with(route("c.example"), {{"basic_auth_user", "admin"}})));
  ASSERT_TRUE(j["notes"].is_array()) << j.dump();
  EXPECT_NE(j["notes"][0].get<std::string>().find("generated"), std::string::npos);
  // Without a user there is no note, and an unchanged route has an empty diff.
  ASSERT_EQ(env.put(route("a.example")).status, 200);
  j = replyJson(dryRun(env, route("a.example"), "dry_run=true"));
  EXPECT_FALSE(j.contains("notes"));
  EXPECT_EQ(j["diff"], "");
  EXPECT_EQ(j["test_ok"], true);

  struct Case {
    const char* label;
    api::Reply reply;
    int status;
    const char* error;
  } cases[] = {
      {"invalid request", dryRun(env, route("a..example")), 400, "invalid domain"},
      {"China-only without the list", dryRun(env, with(route("a.example"), {{"china_only", true}})),
       502, kChinaListMissing.data()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reply.status, c.status) << c.label;
    EXPECT_EQ(replyJson(c.reply)["error"], c.error) << c.label;
  }
  // dry_run=0 is a real change.
  api::Reply real = dryRun(env, route("d.example"), "dry_run=0");
  EXPECT_EQ(real.body, "{\"domain\":\"d.example\",\"ok\":true,\"websocket\":false}\n");
  EXPECT_TRUE(fileExists(env.routeFile("d.example")));
}

// The dry run answers If-Match as the real change would.
TEST(DryRun, StaleIfMatchIsRefusedAsTheChangeWould) {
  RouteEnv env;
  ASSERT_EQ(env.put(route("a.example")).status, 200);
  const std::string tag = routeETag(readFile(env.routeFile("a.example")));
  EXPECT_EQ(dryRun(env, route("a.example", "127.0.0.1:9"), "dry_run=1", tag).status, 200);
  ASSERT_EQ(env.put(route("a.example", "127.0.0.1:8081")).status, 200);
  api::Reply stale = dryRun(env, route("a.example", "127.0.0.1:9"), "dry_run=1", tag);
  EXPECT_EQ(stale.status, 412) << stale.body;
}

}  // namespace
}  // namespace agent
