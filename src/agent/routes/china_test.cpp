#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent/routes/routes.h"
#include "base/json.h"
#include "support/route_env.h"

namespace agent {
namespace {

using support::fileExists;
using support::readFile;
using support::replyJson;
using support::RouteEnv;
using support::writeFile;

api::Reply upload(RouteEnv& env, const std::string& content) {
  return env.call(&routes::Routes::putChinaCIDR, {}, base::Json{{"content", content}}.dump());
}

TEST(ChinaGeo, FileTextNamesTheList) {
  EXPECT_EQ(renderChinaGeo(chinaListPath("/var/lib/zentrop-agent")),
            "# Managed by zentrop-agent. Do not edit.\n"
            "geo $zentrop_china_client {\n"
            "    default 0;\n"
            "    include /var/lib/zentrop-agent/geo/china.conf;\n"
            "}\n");
  EXPECT_EQ(chinaGeoFilePath("/etc/nginx/conf.d"), "/etc/nginx/conf.d/zentropagent-china.conf");
}

TEST(PutChinaCIDR, RefusedBodiesWriteNothing) {
  RouteEnv env;
  api::Request oversized;
  oversized.body = "{\"content\":\"1.0.1.0/24 1;\"}";
  oversized.bodyFailed = true;
  struct Case {
    const char* label;
    api::Reply reply;
    const char* error;
  } cases[] = {
      {"over the limit", env.server->routes().putChinaCIDR(oversized), "invalid JSON"},
      {"not an object", env.call(&routes::Routes::putChinaCIDR, {}, "[1]"), "invalid JSON"},
      {"wrong type", env.call(&routes::Routes::putChinaCIDR, {}, "{\"content\":5}"),
       "invalid JSON"},
      {"empty body", env.call(&routes::Routes::putChinaCIDR, {}, ""), "invalid JSON"},
      {"blank content", upload(env, " \n\t\n  "), "中国 IP 段内容为空"},
      {"no content", env.call(&routes::Routes::putChinaCIDR, {}, "{}"), "中国 IP 段内容为空"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reply.status, 400) << c.label;
    EXPECT_EQ(replyJson(c.reply), (base::Json{{"error", c.error}})) << c.label;
  }
  EXPECT_FALSE(fileExists(chinaListPath(env.stateDir())));
  EXPECT_FALSE(fileExists(chinaGeoFilePath(env.confDir())));
}

TEST(PutChinaCIDR, StoresTrimmedListAndEnablesChinaOnlyRoutes) {
  RouteEnv env;
  const base::Json chinaRoute = {
      {"domain", "a.example"}, {"upstream", "127.0.0.1:8080"}, {"china_only", true}};
  ASSERT_EQ(env.put(chinaRoute).status, 502);

  const std::string list = chinaListPath(env.stateDir());
  const std::string geo = chinaGeoFilePath(env.confDir());
  struct Step {
    std::string content;
    std::string stored;
  } steps[] = {
      {"\n\n  1.0.1.0/24 1;\n1.0.2.0/23 1;  \n ", "1.0.1.0/24 1;\n1.0.2.0/23 1;\n"},
      {"127.0.0.0/8 1;", "127.0.0.0/8 1;\n"},
  };
  for (const auto& s : steps) {
    api::Reply r = upload(env, s.content);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "{\"bytes\":" + std::to_string(s.stored.size() - 1) + ",\"ok\":true}\n");
    EXPECT_EQ(readFile(list), s.stored);
    EXPECT_EQ(readFile(geo), renderChinaGeo(list));
    struct stat st;
    ASSERT_EQ(::stat(list.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
  }
  EXPECT_EQ(env.nginx.countRuns("-s reload"), 2);

  ASSERT_EQ(env.put(chinaRoute).status, 200);
  EXPECT_NE(readFile(env.routeFile("a.example"))
                .find("        if ($zentrop_china_client = 0) { return 403; }\n        proxy_pass"),
            std::string::npos);
}

TEST(PutChinaCIDR, RejectedListPutsThePreviousFilesBack) {
  RouteEnv env;
  const std::string list = chinaListPath(env.stateDir());
  const std::string geo = chinaGeoFilePath(env.confDir());

  // The first upload has nothing to go back to.
  api::Reply r = upload(env, "not a geo entry");
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(replyJson(r)
                  .value("error", "")
                  .starts_with("nginx config rejected: " + env.binary() + ": exit status 1: "))
      << r.body;
  EXPECT_FALSE(fileExists(list));
  EXPECT_FALSE(fileExists(geo));

  ASSERT_EQ(upload(env, "1.0.1.0/24 1;").status, 200);
  writeFile(geo, readFile(geo) + "# hand edit\n", 0640);
  const std::string list0 = readFile(list);
  const std::string geo0 = readFile(geo);
  r = upload(env, "1.0.1.0/24 1;\nbroken");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(readFile(list), list0);
  EXPECT_EQ(readFile(geo), geo0);
  // Later route writes are not held up by the rejected list.
  EXPECT_EQ(env.put({{"domain", "b.example"}, {"upstream", "127.0.0.1:8080"}}).status, 200);
}

TEST(PutChinaCIDR, FailedReloadKeepsTheTestedFiles) {
  RouteEnv env;
  env.failReloads(true);
  api::Reply r = upload(env, "1.0.1.0/24 1;");
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(
      replyJson(r).value("error", "").starts_with(env.binary() + ": exit status 1: nginx: [error]"))
      << r.body;
  EXPECT_EQ(readFile(chinaListPath(env.stateDir())), "1.0.1.0/24 1;\n");
  EXPECT_TRUE(fileExists(chinaGeoFilePath(env.confDir())));
}

TEST(PutChinaCIDR, MissingNginx) {
  RouteEnv env;
  auto s = env.serverWithoutNginx();
  ASSERT_NE(s, nullptr);
  api::Request req;
  req.body = "{\"content\":\"1.0.1.0/24 1;\"}";
  api::Reply r = s->routes().putChinaCIDR(req);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(replyJson(r),
            (base::Json{{"error", "VPS 未安装 Nginx：请先安装 Nginx 再同步中国 IP 段"}}));
  EXPECT_FALSE(fileExists(chinaListPath(env.stateDir())));
}

}  // namespace
}  // namespace agent
