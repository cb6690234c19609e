/*
 * Tests the tag format, the If-Match rules case by case, and the route handlers of a RouteEnv.
 * conf, put and rollback answer with the ETag of the bytes they leave, and delete sends none.
 * Stale, weak or misplaced tags get a 412 with an error string and no ETag, and leave the route,
 * limit state, zone file and version list unchanged. No nginx test or reload runs for these
 * refused calls.
 */
#include "agent/routes/etag.h"

#include <gtest/gtest.h>

#include "agent/routes/limits.h"
#include "agent/routes/routes.h"
#include "base/json.h"
#include "support/route_env.h"

namespace agent {
namespace {

using support::fileExists;
using support::readFile;
using support::replyJson;
using support::RouteEnv;
using support::versionNames;

// Returns the first header with that name, or "" when there is none, so tests can check for
// absence with an equality.
std::string header(const api::Reply& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) {
      return v;
    }
  }
  return "";
}

TEST(RouteETag, QuotedStrongTagOfTheBytes) {
  const std::string a = routeETag("server {}\n");
  // 32 hexadecimal characters plus the two quotes.
  EXPECT_EQ(a.size(), 34u);
  EXPECT_EQ(a.front(), '"');
  EXPECT_EQ(a.back(), '"');
  EXPECT_EQ(a, routeETag("server {}\n"));
  // A single added space already gives another tag.
  EXPECT_NE(a, routeETag("server {} \n"));
  // The first 32 hexadecimal characters of SHA-256("").
  EXPECT_EQ(routeETag(""), "\"e3b0c44298fc1c149afbf4c8996fb924\"");
}

TEST(IfMatchAllows, HeaderAgainstTheCurrentFile) {
  const std::string file = "content";
  const std::string tag = routeETag(file);
  const std::string other = routeETag("other");
  struct Case {
    const char* label;
    std::string header;
    std::optional<std::string> current;
    bool allowed;
  } cases[] = {
      {"no header, file", "", file, true},
      {"no header, no file", "", std::nullopt, true},
      {"blank header", "  ", file, true},
      {"star, file", "*", file, true},
      {"star, no file", "*", std::nullopt, false},
      {"current tag", tag, file, true},
      {"current tag among others", other + ", " + tag, file, true},
      {"list without blanks", other + "," + tag, file, true},
      {"stale tag", other, file, false},
      {"tag, no file", tag, std::nullopt, false},
      {"weak form of the current tag", "W/" + tag, file, false},
      {"unquoted", tag.substr(1, tag.size() - 2), file, false},
      {"unterminated", "\"abc", file, false},
      {"junk after a tag", tag + "x", file, false},
  };
  // The label names the failing case in the output.
  for (const auto& c : cases) {
    EXPECT_EQ(ifMatchAllows(c.header, c.current), c.allowed) << c.label;
  }
}

base::Json route(const std::string& domain, const std::string& size) {
  return {{"domain", domain},
          {"upstream", "127.0.0.1:8080"},
          {"client_max_body_size", size},
          {"rate_limit_rate", 5}};
}

// Builds a handler request from the If-Match value, the path parameters and an optional body.
api::Request request(std::string ifMatch, std::vector<std::pair<std::string, std::string>> params,
                     std::string body = "") {
  api::Request req;
  req.ifMatch = std::move(ifMatch);
  req.params = std::move(params);
  req.body = std::move(body);
  return req;
}

// Everything a refused change must leave as it was.
struct Files {
  // The route file, the limit state file and the zone file, read through the limits paths; the
  // defaulted == compares all four fields together with the version names.
  std::string route, state, zone;
  std::vector<std::string> versions;
  bool operator==(const Files&) const = default;
};

Files filesOf(const RouteEnv& env, const std::string& domain) {
  return {readFile(env.routeFile(domain)), readFile(limitsStatePath(env.stateDir())),
          readFile(limitsFilePath(env.confDir())), versionNames(env.routeFile(domain))};
}

TEST(IfMatch, ConfCarriesTheTagAndChangesAnswerWithTheNewOne) {
  RouteEnv env;
  routes::Routes& r = env.server->routes();
  // A route that does not exist answers 404 with no ETag header.
  api::Reply missing = r.routeConf(request("", {{"domain", "a.example"}}));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(header(missing, "ETag"), "");

  api::Reply put = env.put(route("a.example", "1m"));
  ASSERT_EQ(put.status, 200) << put.body;
  const std::string first = readFile(env.routeFile("a.example"));
  EXPECT_EQ(header(put, "ETag"), routeETag(first));
  api::Reply conf = r.routeConf(request("", {{"domain", "a.example"}}));
  EXPECT_EQ(header(conf, "ETag"), routeETag(first));

  // A PUT naming the tag it read goes ahead and answers with the next tag.
  api::Reply second = r.putRoute(request(routeETag(first), {}, route("a.example", "2m").dump()));
  // The PUT body carries the domain, so no path parameters are needed.
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(second.body, "{\"domain\":\"a.example\",\"ok\":true,\"websocket\":false}\n");
  const std::string now = readFile(env.routeFile("a.example"));
  EXPECT_NE(now, first);
  EXPECT_EQ(header(second, "ETag"), routeETag(now));

  // Rollback to the first content with the current tag.
  const std::string version = versionNames(env.routeFile("a.example")).at(0);
  api::Reply back =
      r.rollbackRoute(request(routeETag(now), {{"domain", "a.example"}, {"name", version}}));
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(header(back, "ETag"), routeETag(first));
  EXPECT_EQ(readFile(env.routeFile("a.example")), first);

  // Delete with the current tag; the route is gone, so no tag comes back.
  api::Reply del = r.deleteRoute(request(routeETag(first), {{"domain", "a.example"}}));
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(header(del, "ETag"), "");
  EXPECT_FALSE(fileExists(env.routeFile("a.example")));
}

TEST(IfMatch, StaleTagsAreRefusedAndChangeNothing) {
  RouteEnv env;
  routes::Routes& r = env.server->routes();
  ASSERT_EQ(env.put(route("a.example", "1m")).status, 200);
  // The tag of the 1m content is taken before the 2m PUT replaces it, so it is stale from then on.
  const std::string stale = routeETag(readFile(env.routeFile("a.example")));
  ASSERT_EQ(env.put(route("a.example", "2m")).status, 200);
  const std::string version = versionNames(env.routeFile("a.example")).at(0);
  const Files before = filesOf(env, "a.example");
  // The count of nginx runs before the refused calls; any test or reload would raise it.
  const int runs = static_cast<int>(env.nginx.runs().size());

  struct Case {
    const char* label;
    // Each handler runs while the array is initialized, in order, before any check; "*" fails for
    // new.example because no file exists, and any tag fails there for the same reason.
    api::Reply reply;
  } cases[] = {
      {"put, stale tag", r.putRoute(request(stale, {}, route("a.example", "3m").dump()))},
      {"put, weak current tag",
       r.putRoute(request("W/" + routeETag(before.route), {}, route("a.example", "3m").dump()))},
      {"put, star for a new route",
       r.putRoute(request("*", {}, route("new.example", "3m").dump()))},
      {"put, tag for a new route",
       r.putRoute(request(stale, {}, route("new.example", "3m").dump()))},
      {"delete, stale tag", r.deleteRoute(request(stale, {{"domain", "a.example"}}))},
      {"delete, star for a missing route",
       r.deleteRoute(request("*", {{"domain", "new.example"}}))},
      {"rollback, stale tag",
       r.rollbackRoute(request(stale, {{"domain", "a.example"}, {"name", version}}))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reply.status, 412) << c.label;
    EXPECT_TRUE(replyJson(c.reply)["error"].is_string()) << c.label << ": " << c.reply.body;
    EXPECT_EQ(header(c.reply, "ETag"), "") << c.label;
  }
  // One comparison covers all four files and the version names.
  EXPECT_TRUE(filesOf(env, "a.example") == before);
  EXPECT_FALSE(fileExists(env.routeFile("new.example")));
  // Neither a test nor a reload ran.
  EXPECT_EQ(env.nginx.runs().size(), static_cast<size_t>(runs));

  // A version that does not exist is still 404, whatever If-Match says.
  api::Reply absent = r.rollbackRoute(request(stale, {{"domain", "a.example"}, {"name", "nope"}}));
  // A stale tag combined with an unknown version name still gets 404, not 412.
  EXPECT_EQ(absent.status, 404);
}

}  // namespace
}  // namespace agent
