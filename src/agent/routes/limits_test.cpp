#include "agent/routes/limits.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "agent/nginx/change.h"
#include "base/domain.h"
#include "base/process.h"
#include "nginxtmpl/fragments.h"
#include "support/nginx_prefix.h"
#include "support/temp_server.h"

namespace agent {

void PrintTo(const RouteLimit& l, std::ostream* os) {
  *os << "{rate " << l.Rate << ", burst " << l.Burst << ", conn " << l.Conn << "}";
}

namespace {

namespace fs = std::filesystem;
using support::readFile;
using support::writeFile;

constexpr const char* kMarker = "# Managed by zentrop-agent. Do not edit.\n";

class LimitsTest : public ::testing::Test {
 protected:
  std::string stateDir() const { return dir_.sub("state"); }
  std::string confDir() const { return dir_.sub("conf.d"); }
  std::string statePath() const { return limitsStatePath(stateDir()); }
  std::string zonePath() const { return limitsFilePath(confDir()); }

  // The file's bytes, or nullopt when it does not exist.
  static std::optional<std::string> contentOf(const std::string& p) {
    if (!fs::exists(p)) {
      return std::nullopt;
    }
    return readFile(p);
  }
  static RouteRequest route(std::string domain, int64_t rate, int64_t burst, int64_t conn) {
    RouteRequest r;
    r.Domain = std::move(domain);
    r.RateLimitRate = rate;
    r.RateLimitBurst = burst;
    r.ConnLimitMax = conn;
    return r;
  }

  // The limit functions inside a change of their own, committed when they
  // succeed (nothing here runs nginx).
  template <class F>
  base::Result<void> inChange(F f) {
    nginx::Change change(app_->nginx());
    auto r = f(change);
    if (r) {
      change.commit();
    }
    return r;
  }
  base::Result<void> apply(const std::string& state, const std::string& zone,
                           const RouteRequest& req) {
    return inChange([&](nginx::Change& c) { return applyLimitState(c, state, zone, req); });
  }
  base::Result<void> clear(const std::string& state, const std::string& zone,
                           const std::string& domain) {
    return inChange([&](nginx::Change& c) { return clearLimitState(c, state, zone, domain); });
  }
  base::Result<void> write(const std::string& state, const std::string& zone,
                           const LimitState& limits) {
    return inChange([&](nginx::Change& c) { return writeLimitState(c, state, zone, limits); });
  }

  support::TempDir dir_{"zentrop-limits"};
  std::unique_ptr<App> app_ =
      support::createTempServer(support::tempServerSettings(dir_.sub("app")));
};

TEST(LimitNames, PathsAndZoneKey) {
  EXPECT_EQ(limitsStatePath("/var/lib/zentrop-agent"), "/var/lib/zentrop-agent/route-limits.json");
  EXPECT_EQ(limitsFilePath("/etc/nginx/conf.d"), "/etc/nginx/conf.d/zentropagent-limits.conf");
  EXPECT_EQ(zoneKey("a.example"), "zentrop_a_example");
  EXPECT_EQ(zoneKey("xn--fsq.example"), "zentrop_xn____fsq_example");
  EXPECT_EQ(legacyZoneKey("a.example"), "zentrop_a_example");
  EXPECT_EQ(legacyZoneKey("xn--fsq.example"), "zentrop_xn__fsq_example");
  EXPECT_EQ(legacyZoneKey("a-b.example"), legacyZoneKey("a.b.example"));
  EXPECT_NE(zoneKey("a-b.example"), zoneKey("a.b.example"));
}

TEST(LimitNames, UpgradeLegacyZoneNames) {
  const std::string head =
      "# Managed by zentrop-agent. Do not edit.\nserver {\n    listen 80;\n"
      "    server_name a-b.example;\n    limit_req_status 429;\n    limit_conn_status 503;\n"
      "    location / {\n";
  const std::string tail = "        proxy_pass http://127.0.0.1:8080;\n    }\n}\n";
  struct Case {
    const char* label;
    std::string domain;
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"both directives", "a-b.example",
       head +
           "        limit_conn zentrop_a_b_example_conn 5;\n"
           "        limit_req zone=zentrop_a_b_example_req burst=20 nodelay;\n" +
           tail,
       head +
           "        limit_conn zentrop_a__b_example_conn 5;\n"
           "        limit_req zone=zentrop_a__b_example_req burst=20 nodelay;\n" +
           tail},
      {"idn label", "xn--fsq.example", "limit_req zone=zentrop_xn__fsq_example_req nodelay;\n",
       "limit_req zone=zentrop_xn____fsq_example_req nodelay;\n"},
      {"zone after other arguments, ';' right after the name, two servers", "a-b.example",
       "server {\n  limit_req burst=3 zone=zentrop_a_b_example_req;\n}\n"
       "server{limit_req\tzone=zentrop_a_b_example_req;}",
       "server {\n  limit_req burst=3 zone=zentrop_a__b_example_req;\n}\n"
       "server{limit_req\tzone=zentrop_a__b_example_req;}"},
      {"several statements on a line", "a-b.example",
       "limit_conn zentrop_a_b_example_conn 3; limit_req zone=zentrop_a_b_example_req;\n",
       "limit_conn zentrop_a__b_example_conn 3; limit_req zone=zentrop_a__b_example_req;\n"},
      {"only the own names among look-alikes", "a-b.example",
       "# limit_req zone=zentrop_a_b_example_req;\n"
       "limit_req zone=zentrop_a_b_example_com_req;\n"
       "limit_req zone=zentrop_x_a_b_example_req;\n"
       "limit_req zone=zentrop_a_b_example_req2;\n"
       "limit_req zone=zentrop_a_b_example_conn;\n"
       "limit_req \"zone=zentrop_a_b_example_req\";\n"
       "limit_conn zentrop_a_b_example_req 1;\n"
       "limit_conn zentrop_a_b_example_com_conn 1;\n"
       "limit_conn_zone $binary_remote_addr zone=zentrop_a_b_example_conn:10m;\n"
       "return 200 \"x; limit_conn zentrop_a_b_example_conn 1; \\\"; limit_req "
       "zone=zentrop_a_b_example_req;\";\n"
       "set $v zentrop_a_b_example_conn;\n"
       "limit_conn zentrop_a_b_example_conn 1;\n",
       "# limit_req zone=zentrop_a_b_example_req;\n"
       "limit_req zone=zentrop_a_b_example_com_req;\n"
       "limit_req zone=zentrop_x_a_b_example_req;\n"
       "limit_req zone=zentrop_a_b_example_req2;\n"
       "limit_req zone=zentrop_a_b_example_conn;\n"
       "limit_req \"zone=zentrop_a_b_example_req\";\n"
       "limit_conn zentrop_a_b_example_req 1;\n"
       "limit_conn zentrop_a_b_example_com_conn 1;\n"
       "limit_conn_zone $binary_remote_addr zone=zentrop_a_b_example_conn:10m;\n"
       "return 200 \"x; limit_conn zentrop_a_b_example_conn 1; \\\"; limit_req "
       "zone=zentrop_a_b_example_req;\";\n"
       "set $v zentrop_a_b_example_conn;\n"
       "limit_conn zentrop_a__b_example_conn 1;\n"},
      {"a.b.example's zones in a-b.example's file are the same legacy names", "a-b.example",
       "limit_req zone=zentrop_a_b_example_req;", "limit_req zone=zentrop_a__b_example_req;"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(upgradeLegacyZoneNames(c.text, c.domain), c.want) << c.label;
  }

  struct Unchanged {
    const char* label;
    std::string domain;
    std::string text;
  } unchanged[] = {
      {"no hyphen: legacy and new names are one", "a.b.example",
       head + "        limit_req zone=zentrop_a_b_example_req nodelay;\n" + tail},
      {"already upgraded", "a-b.example",
       head +
           "        limit_conn zentrop_a__b_example_conn 5;\n"
           "        limit_req zone=zentrop_a__b_example_req nodelay;\n" +
           tail},
      {"no limits", "a-b.example", head + tail},
      {"another domain's prefix match only", "a-b.example",
       "limit_req zone=zentrop_a_b_example_com_req;\nlimit_conn zentrop_a_b_example_com_conn 2;\n"},
      {"empty text", "a-b.example", ""},
      {"comment to the end of the text", "a-b.example",
       "# limit_req zone=zentrop_a_b_example_req;"},
      {"unterminated quote", "a-b.example", "limit_req \"zone=zentrop_a_b_example_req"},
  };
  for (const auto& c : unchanged) {
    EXPECT_EQ(upgradeLegacyZoneNames(c.text, c.domain), std::nullopt) << c.label;
  }
}

// One route history: each step is a write (or a delete when deleteDomain is
// set) followed by the exact bytes of both files.
TEST_F(LimitsTest, RouteWritesAndDeletesKeepBothFilesInStep) {
  const std::string reqA =
      "limit_req_zone $binary_remote_addr zone=zentrop_a_example_req:10m rate=10r/s;\n";
  const std::string connA =
      "limit_conn_zone $binary_remote_addr zone=zentrop_a_example_conn:10m;\n";
  const std::string reqB =
      "limit_req_zone $binary_remote_addr zone=zentrop_b_example_req:10m rate=3r/s;\n";
  const std::string connB =
      "limit_conn_zone $binary_remote_addr zone=zentrop_b_example_conn:10m;\n";
  struct Step {
    const char* label;
    RouteRequest req;
    const char* deleteDomain;
    std::string wantState;
    std::optional<std::string> wantZone;
  } steps[] = {
      {"first route without limits", route("plain.example", 0, 0, 0), nullptr, "{}", std::nullopt},
      {"rate and burst", route("a.example", 10, 20, 0), nullptr,
       R"({"a.example":{"rate":10,"burst":20}})", kMarker + reqA},
      {"connection limit alone", route("a.example", 0, 0, 5), nullptr,
       R"({"a.example":{"conn":5}})", kMarker + connA},
      {"second route sorts after", route("b.example", 3, 0, 2), nullptr,
       R"({"a.example":{"conn":5},"b.example":{"rate":3,"conn":2}})",
       kMarker + connA + reqB + connB},
      {"both limits of one route, request line first", route("a.example", 10, -1, 5), nullptr,
       R"({"a.example":{"rate":10,"burst":-1,"conn":5},"b.example":{"rate":3,"conn":2}})",
       kMarker + reqA + connA + reqB + connB},
      {"burst alone is no limit; domain normalized", route("  A.Example ", 0, 20, 0), nullptr,
       R"({"b.example":{"rate":3,"conn":2}})", kMarker + reqB + connB},
      {"delete without entry writes nothing",
       {},
       "c.example",
       R"({"b.example":{"rate":3,"conn":2}})",
       kMarker + reqB + connB},
      {"delete of the last limited route", {}, "b.example", "{}", std::nullopt},
  };
  for (const auto& s : steps) {
    auto r = s.deleteDomain ? clear(stateDir(), zonePath(), s.deleteDomain)
                            : apply(stateDir(), zonePath(), s.req);
    ASSERT_TRUE(r.has_value()) << s.label << ": " << r.error().message();
    EXPECT_EQ(contentOf(statePath()), s.wantState) << s.label;
    EXPECT_EQ(contentOf(zonePath()), s.wantZone) << s.label;
    struct stat st{};
    ASSERT_EQ(::stat(statePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << s.label;
    if (s.wantZone && ::stat(zonePath().c_str(), &st) == 0) {
      EXPECT_EQ(st.st_mode & 07777, 0640u) << s.label;
    }
  }
}

TEST_F(LimitsTest, DeleteWithoutEntryLeavesFilesAlone) {
  ASSERT_TRUE(apply(stateDir(), zonePath(), route("a.example", 1, 0, 0)).has_value());
  struct stat before{}, after{};
  ASSERT_EQ(::stat(statePath().c_str(), &before), 0);
  ASSERT_TRUE(clear(stateDir(), zonePath(), "other.example").has_value());
  ASSERT_EQ(::stat(statePath().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "an atomic rewrite would change the inode";

  // Without any state file, nothing is created either.
  ASSERT_TRUE(clear(dir_.sub("empty"), zonePath(), "a.example").has_value());
  EXPECT_FALSE(fs::exists(dir_.sub("empty")));
}

TEST_F(LimitsTest, DecodingFollowsTheBodyRules) {
  writeFile(statePath(),
            R"({"x.example":{"RATE":5,"Conn":2,"extra":"y","burst":null},"y.example":null,)"
            R"("z.example":{"rate":1,"Rate":7}} trailing text)");
  auto state = readLimitStateFile(statePath());
  ASSERT_TRUE(state.has_value()) << state.error().message();
  // A later key for the same field wins, as in request bodies.
  LimitState want = {{"x.example", {5, 0, 2}}, {"y.example", {}}, {"z.example", {7, 0, 0}}};
  EXPECT_EQ(*state, want);

  auto missing = readLimitStateFile(dir_.sub("none.json"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());
}

// A damaged state file stops every route write and delete with its message,
// and neither file is touched.
TEST_F(LimitsTest, DamagedStateFileFailsAndIsKept) {
  const std::string wrap = "读取限流状态失败，已保留原文件: ";
  struct Case {
    const char* label;
    std::string content;
    std::string want;  // the whole message, or its start when prefix is set
    bool prefix;
  } cases[] = {
      {"spaces", " \n\t ", "限流状态文件为空: " + statePath(), false},
      {"null", "null", "限流状态文件内容为空对象: " + statePath(), false},
      {"malformed", "{\"a.example\":", "解析限流状态失败: ", true},
      {"array", "[]", "解析限流状态失败: ", true},
      {"string rate", R"({"a.example":{"rate":"10"}})", "解析限流状态失败: ", true},
      {"fractional rate", R"({"a.example":{"rate":1.5}})", "解析限流状态失败: ", true},
      {"number for a limit", R"({"a.example":5})", "解析限流状态失败: ", true},
  };
  const std::string zoneBefore = std::string(kMarker) + "# old zones\n";
  for (const auto& c : cases) {
    writeFile(statePath(), c.content, 0640);
    writeFile(zonePath(), zoneBefore, 0640);
    auto read = readLimitStateFile(statePath());
    ASSERT_FALSE(read.has_value()) << c.label;
    auto applied = apply(stateDir(), zonePath(), route("b.example", 1, 0, 0));
    auto cleared = clear(stateDir(), zonePath(), "a.example");
    ASSERT_FALSE(applied.has_value()) << c.label;
    ASSERT_FALSE(cleared.has_value()) << c.label;
    for (const std::string& msg :
         {read.error().message(), applied.error().message().substr(wrap.size()),
          cleared.error().message().substr(wrap.size())}) {
      if (c.prefix) {
        EXPECT_EQ(msg.rfind(c.want, 0), 0u) << c.label << ": " << msg;
        EXPECT_GT(msg.size(), c.want.size()) << c.label << ": the cause is kept";
      } else {
        EXPECT_EQ(msg, c.want) << c.label;
      }
    }
    EXPECT_EQ(applied.error().message().rfind(wrap, 0), 0u) << c.label;
    EXPECT_EQ(cleared.error().message().rfind(wrap, 0), 0u) << c.label;
    EXPECT_EQ(readFile(statePath()), c.content) << c.label;
    EXPECT_EQ(readFile(zonePath()), zoneBefore) << c.label;
  }

  // A read error other than "missing" is wrapped the same way.
  fs::remove(statePath());
  fs::create_directories(statePath());
  auto applied = apply(stateDir(), zonePath(), route("b.example", 1, 0, 0));
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error().message(), wrap + "read " + statePath() + ": is a directory");
}

TEST_F(LimitsTest, UnwritableStateLeavesZoneFile) {
  // The state directory's place is taken by a file, so the state write fails.
  writeFile(stateDir(), "not a directory");
  writeFile(zonePath(), "zones before");
  LimitState state = {{"a.example", {1, 0, 0}}};
  EXPECT_FALSE(write(stateDir(), zonePath(), state).has_value());
  EXPECT_EQ(readFile(zonePath()), "zones before");
}

// What the route write needs to undo a change nginx rejected.
TEST_F(LimitsTest, ChangeNotCommittedRestoresBytesOrAbsence) {
  struct Case {
    const char* label;
    std::optional<std::string> state;
    std::optional<std::string> zone;
  } cases[] = {
      {"both absent", std::nullopt, std::nullopt},
      {"state only", std::string("{}"), std::nullopt},
      // Spacing the agent never writes shows a byte-exact restore.
      {"both present", std::string("{\"a.example\": {\"rate\": 4}}"),
       std::string(kMarker) + "# hand\n"},
  };
  for (const auto& c : cases) {
    fs::remove_all(stateDir());
    fs::remove_all(confDir());
    fs::create_directories(confDir());
    if (c.state) {
      writeFile(statePath(), *c.state, 0640);
    }
    if (c.zone) {
      writeFile(zonePath(), *c.zone, 0640);
    }
    {
      nginx::Change change(app_->nginx());
      ASSERT_TRUE(applyLimitState(change, stateDir(), zonePath(), route("new.example", 9, 9, 9))
                      .has_value())
          << c.label;
      ASSERT_NE(contentOf(zonePath()), c.zone) << c.label;
    }  // not committed: the change puts both back
    EXPECT_EQ(contentOf(statePath()), c.state) << c.label;
    EXPECT_EQ(contentOf(zonePath()), c.zone) << c.label;
  }
}

// The zone file and the route's own limit lines agree for real nginx.
TEST_F(LimitsTest, RealNginxAcceptsZonesAndRouteReferences) {
  support::NginxPrefix ngx;
  const std::string zones = limitsFilePath(ngx.confDir());
  const char* domains[] = {"a.example", "b.example"};
  ASSERT_TRUE(apply(stateDir(), zones, route("a.example", 10, 20, 3)).has_value());
  ASSERT_TRUE(apply(stateDir(), zones, route("b.example", 0, 0, 7)).has_value());
  auto state = readLimitState(stateDir());
  ASSERT_TRUE(state.has_value());
  for (const char* d : domains) {
    const RouteLimit& l = state->at(d);
    std::string server =
        "server {\n    listen 127.0.0.1:" + std::to_string(ngx.port()) + ";\n    server_name " + d +
        ";\n    location / {\n" +
        nginxtmpl::LimitDirectives(
            {.Zone = zoneKey(d), .Rate = l.Rate, .Burst = l.Burst, .Conn = l.Conn}, "        ") +
        "        return 204;\n    }\n}\n";
    writeFile(ngx.confDir() + "/zentrop-" + d + ".conf", server);
  }
  base::RunResult ok = base::runProgram({ngx.wrapper(), "-t"});
  EXPECT_TRUE(ok.ok()) << ok.output;

  // Without its zones the route file is rejected, which is why a failed route
  // change must restore the zone file too.
  ASSERT_TRUE(clear(stateDir(), zones, "a.example").has_value());
  base::RunResult bad = base::runProgram({ngx.wrapper(), "-t"});
  EXPECT_FALSE(bad.ok());
  EXPECT_NE(bad.output.find("zentrop_a_example"), std::string::npos) << bad.output;
}

// Domains that earlier versions gave one zone name have their own zones now:
// the zone file and each rendered route file agree, and nginx accepts them
// together. A route file written before is upgraded to exactly the current
// rendering.
TEST_F(LimitsTest, RealNginxAcceptsRoutesWhoseLegacyZonesCollided) {
  // The default bucket holds no server_name as long as the last domain.
  support::NginxPrefix ngx({.extraHttp = "server_names_hash_bucket_size 256;"});
  const std::string zones = limitsFilePath(ngx.confDir());
  // Three labels of 63 bytes, 93 hyphens: a long zone name.
  std::string longLabel = "a";
  while (longLabel.size() < 63) {
    longLabel += "-a";
  }
  const std::string longDomain = longLabel + "." + longLabel + "." + longLabel + ".example";
  ASSERT_TRUE(base::validDomain(longDomain));
  const BasicAuthStore passwords{dir_.sub("auth"), ""};
  for (const std::string& d :
       {std::string("a-b.example"), std::string("a.b.example"), longDomain}) {
    RouteRequest r = route(d, 10, 20, 3);
    r.Upstream = "127.0.0.1:8080";
    ASSERT_TRUE(apply(stateDir(), zones, r).has_value()) << d;
    auto text = nginxRoute(r, "", passwords);
    ASSERT_TRUE(text.has_value()) << d;
    writeFile(ngx.confDir() + "/" + routeFileName(d), *text);
    const std::string key = zoneKey(d);
    EXPECT_NE(text->find("limit_req zone=" + key + "_req burst=20 nodelay;"), std::string::npos)
        << *text;
    EXPECT_NE(text->find("limit_conn " + key + "_conn 3;"), std::string::npos) << *text;
  }
  const std::string zoneText = readFile(zones);
  for (const char* name : {"zentrop_a__b_example_req:", "zentrop_a__b_example_conn:",
                           "zentrop_a_b_example_req:", "zentrop_a_b_example_conn:"}) {
    EXPECT_NE(zoneText.find(std::string("zone=") + name), std::string::npos) << name;
  }
  base::RunResult ok = base::runProgram({ngx.wrapper(), "-t"});
  EXPECT_TRUE(ok.ok()) << ok.output;

  const std::string current = readFile(ngx.confDir() + "/" + routeFileName("a-b.example"));
  std::string legacy = current;
  for (size_t pos; (pos = legacy.find("zentrop_a__b_example")) != std::string::npos;) {
    legacy.replace(pos, 20, "zentrop_a_b_example");
  }
  ASSERT_NE(legacy, current);
  EXPECT_EQ(upgradeLegacyZoneNames(legacy, "a-b.example"), current);
}

}  // namespace
}  // namespace agent
