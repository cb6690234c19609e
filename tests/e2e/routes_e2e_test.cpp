// Routes through the running agent and real nginx on ports 80 and 443, its
// workers as www-data: publishing, the worked example with TLS, basic
// authentication, access lists, rate limits, the China list, rejected
// changes, versions and rollback, and concurrent writers.
#include <unistd.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "e2e/harness.h"
#include "support/file_state.h"
#include "support/upstream.h"

namespace e2e {
namespace {

using support::readFile;
using Json = nlohmann::ordered_json;

const std::string kState = "/var/lib/zentrop-agent/route-limits.json";

class Routes : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    ASSERT_TRUE(startNginx());
    // The managed directory is detected, as on a fresh host.
    ASSERT_TRUE(startAgent());
  }

  Json route(const std::string& domain, const support::EchoUpstream& up,
             Json extra = Json::object()) {
    Json j = {{"domain", domain}, {"upstream", "127.0.0.1:" + std::to_string(up.port())}};
    for (auto& [k, v] : extra.items()) {
      j[k] = v;
    }
    return j;
  }
  HttpResponse put(const Json& req) {
    return agent().send(
        {"PUT", "/api/v1/routes", {{"Authorization", "Bearer " + agent().token()}}, req.dump()},
        std::chrono::seconds(60));
  }
  HttpResponse uploadChina(const std::string& content) {
    return agent().request("PUT", "/api/v1/china-cidr", Json{{"content", content}}.dump());
  }
  std::string routeFile(const std::string& domain) {
    return nginx().confDir() + "/zentrop-" + domain + ".conf";
  }
};

TEST_F(Routes, PublishedDomainReachesTheUpstreamWithItsHost) {
  support::EchoUpstream up;
  auto r = put(route("app.example", up));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"domain\":\"app.example\",\"ok\":true,\"websocket\":false}\n");
  EXPECT_TRUE(support::fileExists(routeFile("app.example")));
  ASSERT_TRUE(serves("app.example", 200));
  EXPECT_EQ(viaNginx("app.example").body, "app.example");
  auto seen = up.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_NE(seen.back().find("Host: app.example\r\n"), std::string::npos) << seen.back();
  EXPECT_NE(seen.back().find("X-Real-IP: 127.0.0.1\r\n"), std::string::npos) << seen.back();

  r = agent().get("/api/v1/routes");
  EXPECT_EQ(r.body,
            "[{\"domain\":\"app.example\",\"drift\":null,\"file_exists\":true,\"loaded\":true,"
            "\"syntax_ok\":true}]\n");
  r = agent().get("/api/v1/routes/App.Example/conf");
  EXPECT_EQ(jsonBody(r)["content"], readFile(routeFile("app.example")));

  r = agent().request("DELETE", "/api/v1/routes/app.example");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(eventually([&] { return viaNginx("app.example").status != 200; }));
}

TEST_F(Routes, WorkedExampleIsAcceptedAndServesOverTLS) {
  support::EchoUpstream up;
  const std::string certDir = "/var/lib/zentrop-agent/certs/shop.example";
  ASSERT_TRUE(support::makeDirs(certDir));
  auto cert = support::runToEnd(
      {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
       "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=shop.example",
       "-keyout", certDir + "/privkey.pem", "-out", certDir + "/fullchain.pem"},
      {});
  ASSERT_EQ(cert.status.code, 0) << cert.err;
  ASSERT_EQ(uploadChina("127.0.0.0/8 1;").status, 200);

  const std::string upstream = "127.0.0.1:" + std::to_string(up.port());
  Json example = {{"domain", "shop.example"},
                  {"upstream", upstream},
                  {"tls", true},
                  {"redirect_https", true},
                  {"websocket", true},
                  {"security_headers", true},
                  {"client_max_body_size", "20m"},
                  {"proxy_read_timeout", "300s"},
                  {"deny_ips", {"10.1.2.3"}},
                  {"allow_ips", {"10.0.0.0/8"}},
                  {"china_only", true},
                  {"basic_auth_user", "admin"},
                  {"basic_auth_password", "s3cret"},
                  {"rate_limit_rate", 10},
                  {"rate_limit_burst", 20},
                  {"conn_limit_max", 5}};
  auto r = put(example);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(
      readFile(routeFile("shop.example")),
      "# Managed by zentrop-agent. Do not edit.\n"
      "server {\n"
      "    listen 80;\n"
      "    server_name shop.example;\n"
      "    location ^~ /.well-known/acme-challenge/ {\n"
      "        alias /var/lib/zentrop-agent/acme-challenge/;\n"
      "        default_type text/plain;\n"
      "    }\n"
      "    location / {\n"
      "        return 301 https://$host$request_uri;\n"
      "    }\n"
      "}\n"
      "\n"
      "server {\n"
      "    listen 443 ssl;\n"
      "    server_name shop.example;\n"
      "    ssl_certificate /var/lib/zentrop-agent/certs/shop.example/fullchain.pem;\n"
      "    ssl_certificate_key /var/lib/zentrop-agent/certs/shop.example/privkey.pem;\n"
      "    ssl_protocols TLSv1.2 TLSv1.3;\n"
      "    client_max_body_size 20m;\n"
      "    proxy_read_timeout 300s;\n"
      "    add_header Strict-Transport-Security \"max-age=31536000; includeSubDomains\" always;\n"
      "    add_header X-Content-Type-Options \"nosniff\" always;\n"
      "    add_header X-Frame-Options \"SAMEORIGIN\" always;\n"
      "    add_header Referrer-Policy \"strict-origin-when-cross-origin\" always;\n"
      "    limit_req_status 429;\n"
      "    limit_conn_status 503;\n"
      "    proxy_http_version 1.1;\n"
      "    proxy_set_header Upgrade $http_upgrade;\n"
      "    proxy_set_header Connection \"upgrade\";\n"
      "    location / {\n"
      "        deny 10.1.2.3;\n"
      "        if ($zentrop_china_client = 0) { return 403; }\n"
      "        allow 10.0.0.0/8;\n"
      "        deny all;\n"
      "        auth_basic \"Zentrop Protected\";\n"
      "        auth_basic_user_file /var/lib/zentrop-agent/basicauth/shop.example.htpasswd;\n"
      "        limit_conn zentrop_shop_example_conn 5;\n"
      "        limit_req zone=zentrop_shop_example_req burst=20 nodelay;\n"
      "        proxy_pass http://" +
          upstream +
          ";\n"
          "        proxy_set_header Host $host;\n"
          "        proxy_set_header X-Real-IP $remote_addr;\n"
          "        proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
          "        proxy_http_version 1.1;\n"
          "    }\n"
          "}\n");
  EXPECT_EQ(readFile(kState), "{\"shop.example\":{\"rate\":10,\"burst\":20,\"conn\":5}}");

  ASSERT_TRUE(serves("shop.example", 301));
  EXPECT_EQ(viaNginx("shop.example").header("Location"), "https://shop.example/");
  auto https = [&](const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {"/usr/bin/curl",
                                     "-sk",
                                     "--noproxy",
                                     "*",
                                     "--resolve",
                                     "shop.example:443:127.0.0.1",
                                     "-D",
                                     "-",
                                     "https://shop.example/"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return support::runToEnd(argv, {}).out;
  };
  // 127.0.0.1 is outside the allow list.
  EXPECT_TRUE(eventually([&] { return https({}).starts_with("HTTP/1.1 403"); })) << https({});

  example["allow_ips"] = {"127.0.0.0/8"};
  ASSERT_EQ(put(example).status, 200);
  std::string out;
  EXPECT_TRUE(eventually([&] {
    out = https({"-u", "admin:s3cret"});
    return out.starts_with("HTTP/1.1 200");
  })) << out;
  EXPECT_NE(out.find("Strict-Transport-Security: max-age=31536000; includeSubDomains"),
            std::string::npos)
      << out;
  EXPECT_TRUE(out.ends_with("\r\n\r\nshop.example")) << out;
  EXPECT_TRUE(https({"-u", "admin:wrong"}).starts_with("HTTP/1.1 401"));
}

TEST_F(Routes, GeneratedPasswordIsEnforced) {
  support::EchoUpstream up;
  auto r = put(route("auth.example", up, {{"basic_auth_user", "alice"}}));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string password = jsonBody(r).value("basic_auth_password", "");
  ASSERT_EQ(password.size(), 16u) << r.body;
  ASSERT_TRUE(serves("auth.example", 401));
  EXPECT_EQ(
      viaNginx("auth.example", {{"Authorization", "Basic " + base64("alice:" + password)}}).status,
      200);
  EXPECT_EQ(
      viaNginx("auth.example", {{"Authorization", "Basic " + base64("alice:x" + password)}}).status,
      401);
  // The same request again keeps the password and shows none.
  r = put(route("auth.example", up, {{"basic_auth_user", "alice"}}));
  EXPECT_FALSE(jsonBody(r).contains("basic_auth_password"));
  EXPECT_EQ(
      viaNginx("auth.example", {{"Authorization", "Basic " + base64("alice:" + password)}}).status,
      200);
}

// The password file outlives its route: the same user keeps the old
// password, another user gets one of its own.
TEST_F(Routes, NewUserAfterADeleteGetsItsOwnPassword) {
  support::EchoUpstream up;
  auto r = put(route("auth.example", up, {{"basic_auth_user", "alice"}}));
  const std::string alice = jsonBody(r).value("basic_auth_password", "");
  ASSERT_EQ(alice.size(), 16u) << r.body;
  ASSERT_EQ(agent().request("DELETE", "/api/v1/routes/auth.example").status, 200);
  r = put(route("auth.example", up, {{"basic_auth_user", "alice"}}));
  EXPECT_FALSE(jsonBody(r).contains("basic_auth_password")) << r.body;
  EXPECT_TRUE(
      serves("auth.example", 200, {{"Authorization", "Basic " + base64("alice:" + alice)}}));

  ASSERT_EQ(agent().request("DELETE", "/api/v1/routes/auth.example").status, 200);
  r = put(route("auth.example", up, {{"basic_auth_user", "bob"}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(jsonBody(r).value("basic_auth_user", ""), "bob");
  const std::string bob = jsonBody(r).value("basic_auth_password", "");
  ASSERT_EQ(bob.size(), 16u) << r.body;
  EXPECT_EQ(viaNginx("auth.example", {{"Authorization", "Basic " + base64("bob:" + bob)}}).status,
            200);
  EXPECT_EQ(
      viaNginx("auth.example", {{"Authorization", "Basic " + base64("alice:" + alice)}}).status,
      401);
}

// A route nginx refuses takes its new password file back: the file of the
// user before stays as it was.
TEST_F(Routes, RefusedRouteKeepsThePasswordFileOfTheUserBefore) {
  support::EchoUpstream up;
  auto r = put(route("pw.example", up, {{"basic_auth_user", "alice"}}));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string file = readFile("/var/lib/zentrop-agent/basicauth/pw.example.htpasswd");
  r = put(
      Json{{"domain", "pw.example"}, {"upstream", "127.0.0.1:99999"}, {"basic_auth_user", "bob"}});
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_FALSE(jsonBody(r).contains("basic_auth_password")) << r.body;
  EXPECT_EQ(readFile("/var/lib/zentrop-agent/basicauth/pw.example.htpasswd"), file);
}

TEST_F(Routes, DenyEntryAndRateLimit) {
  support::EchoUpstream up;
  ASSERT_EQ(put(route("deny.example", up, {{"deny_ips", {"127.0.0.1"}}})).status, 200);
  ASSERT_EQ(put(route("slow.example", up, {{"rate_limit_rate", 1}})).status, 200);
  EXPECT_TRUE(serves("deny.example", 403));
  // Under the old configuration the port's only server refuses with 403.
  ASSERT_TRUE(eventually([&] {
    const int status = viaNginx("slow.example").status;
    return status == 200 || status == 429;
  }));
  usleep(1100000);  // lets the bucket refill
  std::map<int, int> seen;
  for (int i = 0; i < 10; ++i) {
    seen[viaNginx("slow.example").status]++;
  }
  EXPECT_GT(seen[200], 0);
  EXPECT_GT(seen[429], 0);
  EXPECT_EQ(seen[200] + seen[429], 10);
}

TEST_F(Routes, ChinaOnlyFollowsTheUploadedList) {
  support::EchoUpstream up;
  auto r = put(route("cn.example", up, {{"china_only", true}}));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(jsonBody(r)["error"],
            "启用「仅中国大陆 IP」前需先同步中国 IP 段（请在公网反代页触发同步后重试）");

  r = uploadChina("1.0.1.0/24 1;\n1.0.2.0/23 1;");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"bytes\":27,\"ok\":true}\n");
  ASSERT_EQ(put(route("cn.example", up, {{"china_only", true}})).status, 200);
  EXPECT_TRUE(serves("cn.example", 403));

  ASSERT_EQ(uploadChina("127.0.0.0/8 1;").status, 200);
  EXPECT_TRUE(serves("cn.example", 200));

  // A list nginx refuses is taken back; the route keeps serving.
  r = uploadChina("127.0.0.0/8 one two three;");
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(jsonBody(r).value("error", "").starts_with("nginx config rejected: ")) << r.body;
  EXPECT_EQ(readFile("/var/lib/zentrop-agent/geo/china.conf"), "127.0.0.0/8 1;\n");
  EXPECT_EQ(put(route("cn.example", up, {{"china_only", true}, {"websocket", true}})).status, 200);
  EXPECT_TRUE(serves("cn.example", 200));
}

// The running master is the change's test: it refuses the file on the
// reload signal, and the reply carries its line as nginx's test prints it.
TEST_F(Routes, RejectedChangeLeavesTheServingRouteAsItWas) {
  support::EchoUpstream up;
  ASSERT_EQ(put(route("keep.example", up, {{"conn_limit_max", 50}})).status, 200);
  ASSERT_TRUE(serves("keep.example", 200));
  const std::string before = readFile(routeFile("keep.example"));
  const std::string zone = readFile(nginx().confDir() + "/zentropagent-limits.conf");
  const support::PathStates states =
      support::pathStates({nginx().confDir(), kState, "/var/lib/zentrop-agent/basicauth"});
  nginx().clearRuns();

  auto r = put(Json{{"domain", "keep.example"}, {"upstream", "127.0.0.1:99999"}});
  EXPECT_EQ(r.status, 502);
  const std::string error = jsonBody(r).value("error", "");
  EXPECT_TRUE(error.starts_with("nginx config rejected: " + nginx().wrapper() +
                                ": reload refused: nginx: [emerg] invalid port in upstream "
                                "\"127.0.0.1:99999\" in " +
                                routeFile("keep.example") + ":"))
      << r.body;
  // No separate test: the master's parse was the only one.
  EXPECT_EQ(nginx().countRuns("-T") + nginx().countRuns("-t"), 0) << r.body;
  EXPECT_TRUE(support::sameStates(
      states,
      support::pathStates({nginx().confDir(), kState, "/var/lib/zentrop-agent/basicauth"})));
  EXPECT_EQ(readFile(routeFile("keep.example")), before);
  EXPECT_EQ(readFile(nginx().confDir() + "/zentropagent-limits.conf"), zone);
  // Still served, also after a reload of what is on disk.
  r = agent().request("POST", "/api/v1/nginx/reload");
  EXPECT_EQ(jsonBody(r)["ok"], true) << r.body;
  EXPECT_EQ(viaNginx("keep.example").status, 200);
  EXPECT_EQ(viaNginx("keep.example").body, "keep.example");
}

// nginx's test never binds and its reload command ends once the signal is
// sent: a configuration the running master cannot load passes both.
TEST_F(Routes, ReloadTheMasterRefusesIsAFailedChange) {
  support::EchoUpstream up;
  ASSERT_EQ(put(route("plain.example", up)).status, 200);
  ASSERT_TRUE(serves("plain.example", 200));
  ASSERT_TRUE(makeRouteCert("tls.example"));
  HeldPort held(443);
  ASSERT_TRUE(held.ok());
  const std::string bindError = "bind() to 0.0.0.0:443 failed (98: Address already in use)";

  auto r = put(route("tls.example", up, {{"tls", true}}));
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_NE(jsonBody(r).value("error", "").find(bindError), std::string::npos) << r.body;
  EXPECT_FALSE(support::fileExists(routeFile("tls.example")));
  // Changes of other routes are not blocked by the refused file, and the
  // reply comes once nginx serves them.
  support::EchoUpstream other;
  ASSERT_EQ(put(route("next.example", other)).status, 200);
  EXPECT_EQ(viaNginx("next.example").status, 200);
  EXPECT_EQ(viaNginx("next.example").body, "next.example");

  // A file of the user's that the master cannot load: the reload endpoint
  // says so.
  ASSERT_TRUE(support::writeFile(nginx().confDir() + "/user-443.conf",
                                 "server {\n    listen 443;\n    server_name user.example;\n}\n"));
  r = agent().request("POST", "/api/v1/nginx/reload");
  EXPECT_EQ(jsonBody(r)["reload_ok"], false) << r.body;
  EXPECT_NE(jsonBody(r).value("reload_error", "").find(bindError), std::string::npos) << r.body;
  ASSERT_EQ(unlink((nginx().confDir() + "/user-443.conf").c_str()), 0);
  r = agent().get("/api/v1/routes");
  EXPECT_EQ(r.body,
            "[{\"domain\":\"next.example\",\"drift\":null,\"file_exists\":true,\"loaded\":true,"
            "\"syntax_ok\":true},"
            "{\"domain\":\"plain.example\",\"drift\":null,\"file_exists\":true,\"loaded\":true,"
            "\"syntax_ok\":true}]\n");
}

TEST_F(Routes, RollbackServesTheRestoredUpstream) {
  support::EchoUpstream a, b;
  ASSERT_EQ(put(route("rb.example", a)).status, 200);
  ASSERT_EQ(put(route("rb.example", b)).status, 200);
  // True when one request for rb.example reaches up.
  auto reaches = [&](const support::EchoUpstream& up) {
    return [&] {
      const size_t n = up.requests().size();
      return viaNginx("rb.example").status == 200 && up.requests().size() == n + 1;
    };
  };
  ASSERT_TRUE(eventually(reaches(b)));

  auto r = agent().get("/api/v1/routes/rb.example/versions");
  Json versions = jsonBody(r)["versions"];
  ASSERT_EQ(versions.size(), 1u) << r.body;
  const std::string name = versions[0]["name"];
  r = agent().request("POST", "/api/v1/routes/rb.example/versions/" + name + "/rollback");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(eventually(reaches(a)));
  r = agent().get("/api/v1/routes/rb.example/versions/" + name);
  EXPECT_EQ(jsonBody(r)["content"], readFile(routeFile("rb.example")));
}

// A version whose limits were removed since names zones no longer declared:
// its limit entry comes back with it.
TEST_F(Routes, RollbackToAVersionWithLimitsBringsTheLimitsBack) {
  support::EchoUpstream up;
  ASSERT_EQ(put(route("lim.example", up,
                      {{"rate_limit_rate", 5}, {"rate_limit_burst", 7}, {"conn_limit_max", 3}}))
                .status,
            200);
  ASSERT_EQ(put(route("lim.example", up)).status, 200);
  EXPECT_EQ(readFile(kState), "{}");
  Json versions = jsonBody(agent().get("/api/v1/routes/lim.example/versions"))["versions"];
  ASSERT_EQ(versions.size(), 1u) << versions.dump();
  const std::string name = versions[0]["name"];

  auto r = agent().request("POST", "/api/v1/routes/lim.example/versions/" + name + "/rollback");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(readFile(kState), "{\"lim.example\":{\"rate\":5,\"burst\":7,\"conn\":3}}");
  EXPECT_NE(readFile(routeFile("lim.example")).find("limit_conn zentrop_lim_example_conn 3;"),
            std::string::npos);
  EXPECT_TRUE(serves("lim.example", 200));
  // The rolled-back-from version (no limits) lists as one; its companion does not.
  versions = jsonBody(agent().get("/api/v1/routes/lim.example/versions"))["versions"];
  EXPECT_EQ(versions.size(), 2u) << versions.dump();
  r = agent().request("POST", "/api/v1/routes/lim.example/versions/" +
                                  versions[0]["name"].get<std::string>() + "/rollback");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(readFile(kState), "{}");
  EXPECT_EQ(readFile(routeFile("lim.example")).find("limit_"), std::string::npos);
}

TEST_F(Routes, TwelveChangesLeaveTenVersions) {
  support::EchoUpstream up;
  for (int i = 1; i <= 12; ++i) {
    ASSERT_EQ(
        put(route("many.example", up, {{"client_max_body_size", std::to_string(i) + "m"}})).status,
        200);
  }
  Json versions = jsonBody(agent().get("/api/v1/routes/many.example/versions"))["versions"];
  ASSERT_EQ(versions.size(), 10u);
  auto content = [&](const Json& v) {
    return jsonBody(agent().get("/api/v1/routes/many.example/versions/" +
                                v["name"].get<std::string>()))["content"]
        .get<std::string>();
  };
  EXPECT_NE(content(versions.front()).find("client_max_body_size 11m;"), std::string::npos);
  EXPECT_NE(content(versions.back()).find("client_max_body_size 2m;"), std::string::npos);
}

TEST_F(Routes, ConcurrentWritersLeaveAConsistentState) {
  support::EchoUpstream up;
  std::vector<Json> reqs;
  for (int i = 0; i < 10; ++i) {
    reqs.push_back(route("d" + std::to_string(i) + ".example", up, {{"rate_limit_rate", i + 1}}));
    reqs.push_back(route("same.example", up, {{"conn_limit_max", 5}}));
  }
  std::vector<HttpResponse> replies(reqs.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < reqs.size(); ++i) {
    threads.emplace_back([&, i] { replies[i] = put(reqs[i]); });
  }
  for (auto& t : threads) {
    t.join();
  }
  for (size_t i = 0; i < replies.size(); ++i) {
    EXPECT_EQ(replies[i].status, 200)
        << reqs[i].dump() << " " << replies[i].body << replies[i].error;
  }

  std::string state = "{", zone = "# Managed by zentrop-agent. Do not edit.\n";
  for (int i = 0; i < 10; ++i) {
    const std::string d = "d" + std::to_string(i);
    state += "\"" + d + ".example\":{\"rate\":" + std::to_string(i + 1) + "},";
    zone += "limit_req_zone $binary_remote_addr zone=zentrop_" + d +
            "_example_req:10m rate=" + std::to_string(i + 1) + "r/s;\n";
  }
  state += "\"same.example\":{\"conn\":5}}";
  zone += "limit_conn_zone $binary_remote_addr zone=zentrop_same_example_conn:10m;\n";
  EXPECT_EQ(readFile(kState), state);
  EXPECT_EQ(readFile(nginx().confDir() + "/zentropagent-limits.conf"), zone);

  // One version for the domain written ten times with the same content (the
  // first replacement), none for the others; no temporary file anywhere.
  for (const auto& e : std::filesystem::recursive_directory_iterator(nginx().confDir())) {
    const std::string name = e.path().filename();
    EXPECT_EQ(name.find(".tmp-"), std::string::npos) << e.path();
    if (e.is_directory()) {
      EXPECT_EQ(name, ".zentrop-same.example.conf.versions");
    }
  }
  EXPECT_EQ(jsonBody(agent().get("/api/v1/routes/same.example/versions"))["versions"].size(), 1u);
  Json items = jsonBody(agent().get("/api/v1/routes"));
  ASSERT_EQ(items.size(), 11u);
  for (const auto& item : items) {
    EXPECT_EQ(item["loaded"], true) << item.dump();
  }
  EXPECT_EQ(nginx().run({"-t"}).status.code, 0);
  EXPECT_TRUE(serves("same.example", 200));
}

}  // namespace
}  // namespace e2e
