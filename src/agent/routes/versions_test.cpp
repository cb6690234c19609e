/*
 * Tests the three route version handlers through RouteEnv: the listing, reading one saved version,
 * and rollback. Each test builds history with env.put, whose replaced file content becomes a
 * version, then reads names back through listed() or support::versionNames. Rollbacks are checked
 * three ways: by the route file's content, by the version list, and by counting the argument lines
 * the nginx wrapper logged. Error cases are table-driven, so each row checks both the status and
 * the exact JSON error body.
 */
#include "fsutil/versions.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>

#include "agent/routes/basic_auth.h"
#include "base/json.h"
#include "base/text.h"
#include "support/route_env.h"

namespace agent {
namespace {

using support::fileExists;
using support::readFile;
using support::replyJson;
using support::RouteEnv;
using support::writeFile;

using Params = std::vector<std::pair<std::string, std::string>>;

// Only client_max_body_size varies between calls, so two puts with different sizes give two
// different route files and therefore one saved version.
base::Json route(const std::string& domain, const std::string& size) {
  return {{"domain", domain}, {"upstream", "127.0.0.1:8080"}, {"client_max_body_size", size}};
}

// Names in the listing of domain, newest first.
std::vector<std::string> listed(RouteEnv& env, const std::string& domain) {
  // The listing reply holds the names under "versions"; the order of the returned vector is
  // whatever the handler sends.
  base::Json j = replyJson(env.call(&routes::Routes::routeVersions, {{"domain", domain}}));
  std::vector<std::string> out;
  for (const auto& v : j["versions"]) {
    out.push_back(v["name"]);
  }
  return out;
}

// The first put saves no version because nothing is replaced; the second put saves the first file.
// That is why the single version's size equals first.size().
TEST(RouteVersions, ListingWithCurrentContentAndRecords) {
  RouteEnv env;
  ASSERT_EQ(env.put(route("shop.example", "1m")).status, 200);
  const std::string file = env.routeFile("shop.example");
  const std::string first = readFile(file);

  // A leading space and upper case in the domain still resolve to "shop.example", which is the
  // form the reply carries.
  api::Reply r = env.call(&routes::Routes::routeVersions, {{"domain", " Shop.EXAMPLE"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(replyJson(r), (base::Json{{"content", first},
                                      {"domain", "shop.example"},
                                      {"versions", base::Json::array()}}));
  // Checks the raw body, not just the parsed JSON, so an empty history must serialise as [] rather
  // than null.
  EXPECT_NE(r.body.find("\"versions\":[]"), std::string::npos);

  ASSERT_EQ(env.put(route("shop.example", "2m")).status, 200);
  r = env.call(&routes::Routes::routeVersions, {{"domain", "shop.example"}});
  ASSERT_EQ(r.status, 200);
  base::Json versions = replyJson(r)["versions"];
  ASSERT_EQ(versions.size(), 1u);
  const base::Json& v = versions[0];
  // Pins the key order (content, domain, versions, then name, size, created_at) and the trailing
  // newline of the body.
  EXPECT_TRUE(RE2::FullMatch(
      r.body,
      R"(\{"content":".*","domain":"shop.example","versions":\[\{"name":"[^"]+","size":\d+,"created_at":"[^"]+"\}\]\}\n)"))
      << r.body;
  // A version name is an 8-digit date, T, a 6-digit time, a dot with three digits, a dash, four
  // hex digits and .conf.
  EXPECT_TRUE(
      RE2::FullMatch(v["name"].get<std::string>(), R"(\d{8}T\d{6}\.\d{3}-[0-9a-f]{4}\.conf)"));
  EXPECT_EQ(v["size"], first.size());
  // UTC timestamp whose optional fraction has 1 to 9 digits ending in a nonzero digit, so a
  // fraction such as .500 is not accepted.
  EXPECT_TRUE(RE2::FullMatch(v["created_at"].get<std::string>(),
                             R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?Z)"))
      << v["created_at"];

  struct Case {
    const char* domain;
    int status;
    const char* error;
  } cases[] = {{"a..b", 400, "invalid domain"}, {"none.example", 404, "该域名尚未部署反代"}};
  for (const auto& c : cases) {
    r = env.call(&routes::Routes::routeVersions, {{"domain", c.domain}});
    EXPECT_EQ(r.status, c.status) << c.domain;
    EXPECT_EQ(replyJson(r), (base::Json{{"error", c.error}})) << c.domain;
  }
}

// Versions live apart from the route file, so they stay readable after the file is deleted by
// hand.
TEST(RouteVersion, ReadsOneVersionEvenAfterTheRouteFileWent) {
  RouteEnv env;
  ASSERT_EQ(env.put(route("a.example", "1m")).status, 200);
  const std::string first = readFile(env.routeFile("a.example"));
  ASSERT_EQ(env.put(route("a.example", "2m")).status, 200);
  // After two puts there is exactly one version, and it holds `first`.
  const std::string name = listed(env, "a.example").at(0);
  ::unlink(env.routeFile("a.example").c_str());

  api::Reply r = env.call(&routes::Routes::routeVersion, {{"domain", "A.example"}, {"name", name}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(replyJson(r),
            (base::Json{{"content", first}, {"domain", "a.example"}, {"name", name}}));

  struct Case {
    const char* domain;
    const char* name;
    int status;
    const char* error;
  } cases[] = {
      {"a.example", "..", 404, "版本名无效"},
      {"a.example", "x/y", 404, "版本名无效"},
      {"a.example", "x\\y", 404, "版本名无效"},
      {"a.example", "20250101T000000.000-0000.conf", 404, "版本不存在"},
      {"a_b.example", "x", 400, "invalid domain"},
  };
  for (const auto& c : cases) {
    // Both handlers must validate domain and name identically, so each row is run against both.
    for (auto handler : {&routes::Routes::routeVersion, &routes::Routes::rollbackRoute}) {
      r = env.call(handler, {{"domain", c.domain}, {"name", c.name}});
      EXPECT_EQ(r.status, c.status) << c.name;
      EXPECT_EQ(replyJson(r), (base::Json{{"error", c.error}})) << c.name;
    }
  }
}

// Trace: after two puts the file holds c2 and the only version v1 holds c1. Rollback 1 saves c2 (2
// versions). Rollback 2 replaces c1 with c1, but the newest version is c2, so c1 is saved (3
// versions). Rollback 3 finds c1 already newest and saves nothing.
TEST(RollbackRoute, RestoresThroughTheWritePathAndCanBeRolledBack) {
  RouteEnv env;
  const std::string file = env.routeFile("a.example");
  ASSERT_EQ(env.put(route("a.example", "1m")).status, 200);
  const std::string c1 = readFile(file);
  ASSERT_EQ(env.put(route("a.example", "2m")).status, 200);
  const std::string c2 = readFile(file);
  const std::string v1 = listed(env, "a.example").at(0);
  // Clears the log so the counts below cover only the three rollbacks, not the puts.
  env.nginx.clearRuns();

  // Each rollback to v1 saves what it replaces unless the newest version
  // already holds it.
  struct Step {
    size_t versions;
    std::string newest;
  } steps[] = {{2, c2}, {3, c1}, {3, c1}};
  for (size_t i = 0; i < std::size(steps); ++i) {
    api::Reply r =
        env.call(&routes::Routes::rollbackRoute, {{"domain", "a.example"}, {"name", v1}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "{\"domain\":\"a.example\",\"name\":\"" + v1 + "\",\"ok\":true}\n");
    EXPECT_EQ(readFile(file), c1);
    auto names = listed(env, "a.example");
    ASSERT_EQ(names.size(), steps[i].versions) << "step " << i;
    EXPECT_EQ(replyJson(env.call(&routes::Routes::routeVersion,
                                 {{"domain", "a.example"}, {"name", names[0]}}))["content"],
              steps[i].newest)
        << "step " << i;
  }
  // Every rollback tests and reloads nginx, including the third one, which changes nothing and
  // saves no version.
  EXPECT_EQ(env.nginx.countRuns("-s reload"), 3);
  // The configuration test is nginx -T.
  EXPECT_EQ(env.nginx.countRuns("-T"), 3);

  // A file removed by hand comes back from the version.
  ::unlink(file.c_str());
  // Rollback does not need an existing route file; it recreates it from the version.
  ASSERT_EQ(
      env.call(&routes::Routes::rollbackRoute, {{"domain", "a.example"}, {"name", v1}}).status,
      200);
  EXPECT_EQ(readFile(file), c1);
}

// Two versions are written by hand with old timestamps. The first holds a config nginx rejects;
// the second is valid but differs from the current file by one line.
TEST(RollbackRoute, RejectedVersionIsUndoneAndFailedReloadKeepsIt) {
  RouteEnv env;
  const std::string file = env.routeFile("a.example");
  ASSERT_EQ(env.put(route("a.example", "1m")).status, 200);
  const std::string current = readFile(file);
  const std::string dir = fsutil::VersionsDir(file);
  writeFile(dir + "/20000101T000000.000-0000.conf", "server { bogus; }\n", 0600);
  writeFile(dir + "/20000101T000000.001-0000.conf", current + "# older\n", 0600);

  api::Reply r = env.call(&routes::Routes::rollbackRoute,
                          {{"domain", "a.example"}, {"name", "20000101T000000.000-0000.conf"}});
  // The configuration test fails, so the reply is 502 with the "nginx config rejected: " prefix
  // and the route file is put back to `current`.
  EXPECT_EQ(r.status, 502);
  const std::string error = replyJson(r).value("error", "");
  EXPECT_TRUE(error.starts_with("nginx config rejected: " + env.binary() + ": exit status 1: "))
      << error;
  EXPECT_EQ(readFile(file), current);
  // A change that did not take adds no version.
  EXPECT_EQ(listed(env, "a.example").size(), 2u);
  // The one reload is from the initial put, since runs were not cleared; the rejected rollback
  // never reached reload.
  EXPECT_EQ(env.nginx.countRuns("-s reload"), 1);

  // Unlike a rejected test, a failed reload leaves the rolled-back content in place. Its error
  // carries no "config rejected" prefix.
  env.failReloads(true);
  r = env.call(&routes::Routes::rollbackRoute,
               {{"domain", "a.example"}, {"name", "20000101T000000.001-0000.conf"}});
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(replyJson(r).value("error", "").starts_with(env.binary() + ": exit status 1: "))
      << r.body;
  EXPECT_EQ(readFile(file), current + "# older\n");
}

// A rollback brings back the login the version was served with: alice, then
// bob, then back to alice's version.
TEST(RollbackRoute, BringsBackTheVersionsPasswordFile) {
  RouteEnv env;
  const std::string passwords = env.stateDir() + "/basicauth/a.example.htpasswd";
  // Finds the user's "user:hash" line and re-hashes the password with the 8-character salt that
  // follows the 6-character "$apr1$" head. Returns false when the user is absent or the hash
  // differs.
  auto login = [](const std::string& file, const std::string& user, const std::string& pw) {
    for (std::string_view line : base::split(file, '\n')) {
      if (line.starts_with(user + ":")) {
        const std::string hash(line.substr(user.size() + 1));
        return apr1CryptWithSalt(pw, hash.substr(6, 8)) == hash;
      }
    }
    return false;
  };
  auto withUser = [](const std::string& user, const std::string& pw) {
    return support::with(support::route("a.example"),
                         {{"basic_auth_user", user}, {"basic_auth_password", pw}});
  };
  ASSERT_EQ(env.put(withUser("alice", "alice-pw")).status, 200);
  ASSERT_EQ(env.put(withUser("bob", "bob-pw")).status, 200);
  ASSERT_TRUE(login(readFile(passwords), "bob", "bob-pw"));
  // Two puts leave one version: the alice configuration that bob's put replaced.
  const auto versions = support::versionNames(env.routeFile("a.example"));
  ASSERT_EQ(versions.size(), 1u);

  api::Reply r =
      env.call(&routes::Routes::rollbackRoute, {{"domain", "a.example"}, {"name", versions[0]}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(login(readFile(passwords), "alice", "alice-pw"));
  EXPECT_FALSE(login(readFile(passwords), "bob", "bob-pw"));
  // And forward again: bob's login was kept with the version the rollback made.
  const auto after = support::versionNames(env.routeFile("a.example"));
  ASSERT_EQ(after.size(), 2u);
  // After the rollback there are two versions: alice's original and the bob one the rollback
  // saved. The name that differs from versions[0] is bob's, whatever the listing order.
  const std::string bobVersion = after[0] == versions[0] ? after[1] : after[0];
  r = env.call(&routes::Routes::rollbackRoute, {{"domain", "a.example"}, {"name", bobVersion}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(login(readFile(passwords), "bob", "bob-pw"));
}

// An empty string leaves the managed nginx directory unknown. Every handler then answers 404, and
// the invalid-name check still comes first for "..".
TEST(RouteVersions, UnknownManagedDirectoryHasNoRoutes) {
  RouteEnv env(std::string(""));
  struct Case {
    RouteEnv::Handler handler;
    Params params;
    const char* error;
  } cases[] = {
      {&routes::Routes::routeVersions, {{"domain", "a.example"}}, "该域名尚未部署反代"},
      {&routes::Routes::routeVersion, {{"domain", "a.example"}, {"name", "x.conf"}}, "版本不存在"},
      {&routes::Routes::rollbackRoute, {{"domain", "a.example"}, {"name", "x.conf"}}, "版本不存在"},
      {&routes::Routes::rollbackRoute, {{"domain", "a.example"}, {"name", ".."}}, "版本名无效"},
  };
  for (const auto& c : cases) {
    api::Reply r = env.call(c.handler, c.params);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(replyJson(r), (base::Json{{"error", c.error}}));
  }
  // No handler may run nginx, through the wrapper, while the managed directory is unknown.
  EXPECT_TRUE(env.nginx.runs().empty());
}

}  // namespace
}  // namespace agent
