// The Prometheus exposition of the running agent with real nginx: changes of
// each outcome counted, nginx and route figures, certificate expiry, frps's
// dashboard figures from a stand-in dashboard behind basic authentication,
// the text accepted by `promtool check metrics`, and one scrape by a real
// Prometheus server with the bearer token.
//
// Time budget: about 10 s for each of the first two cases, up to 60 s for
// the scrape (Prometheus starts, scrapes once a second, then is queried).
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <ctime>
#include <nlohmann/json.hpp>
#include <regex>

#include "e2e/harness.h"
#include "support/release_server.h"
#include "support/upstream.h"

namespace e2e {
namespace {

using Json = nlohmann::ordered_json;

// A program from Debian's prometheus package, or "" when it is absent.
std::string packaged(const std::string& name) {
  for (const char* dir : {"/usr/bin/", "/usr/local/bin/"}) {
    if (::access((dir + name).c_str(), X_OK) == 0) {
      return dir + name;
    }
  }
  return "";
}

// The value of the sample line that begins with series (name and labels
// exactly as written), or "" when there is none.
std::string sampleValue(const std::string& text, const std::string& series) {
  size_t at = 0;
  while ((at = text.find(series + " ", at)) != std::string::npos) {
    if (at == 0 || text[at - 1] == '\n') {
      size_t start = at + series.size() + 1;
      return text.substr(start, text.find('\n', start) - start);
    }
    at += series.size();
  }
  return "";
}

class Metrics : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    ASSERT_TRUE(startNginx());
    // An installed frps whose service is not running.
    const std::string frps = tmp().sub("frps");
    ASSERT_TRUE(support::writeFile(frps, "#!/bin/sh\necho 0.61.1\n", 0755));
    tools().define("systemctl", {{{"is-active", "--quiet", "frps"}, false, "", "", 3, ""}});
    AgentOptions opts = agentOptions();
    opts.env.push_back("ZENTROP_AGENT_FRPS_BIN=" + frps);
    opts.env.push_back("ZENTROP_AGENT_FRPS_CONFIG=" + frpsConfig());
    ASSERT_TRUE(startAgent(opts));
  }
  std::string frpsConfig() { return tmp().sub("frps.toml"); }
  // The figures other than the request and change counters come from a
  // snapshot renewed within a second (frps's only after the first scrape):
  // scrapes until every series named has a sample.
  std::string scrapeUntil(const std::vector<std::string>& series) {
    std::string text;
    bool all = false;
    for (int i = 0; i < 100 && !all; ++i) {
      if (i > 0) {
        ::usleep(100 * 1000);
      }
      text = agent().get("/api/v1/metrics/prometheus").body;
      all = true;
      for (const std::string& s : series) {
        all = all && !sampleValue(text, s).empty();
      }
    }
    EXPECT_TRUE(all) << "no sample of every series within 10 s in:\n" << text;
    return text;
  }
  // promtool finds nothing to lint (skipped without promtool).
  void expectPromtoolClean(const std::string& text) {
    const std::string promtool = packaged("promtool");
    if (promtool.empty()) {
      GTEST_SKIP() << "promtool (Debian package prometheus) is not installed";
    }
    const std::string file = tmp().sub("metrics.txt");
    ASSERT_TRUE(support::writeFile(file, text));
    // promtool reads the exposition from its standard input only.
    auto check = support::runToEnd(
        {"/bin/sh", "-c", "exec \"$1\" check metrics < \"$2\"", "sh", promtool, file}, {});
    EXPECT_EQ(check.status.code, 0) << check.out << check.err;
    EXPECT_EQ(check.out + check.err, "") << "promtool finds nothing to lint";
  }
  HttpResponse put(const Json& req, const std::string& query = "", Headers extra = {}) {
    Headers h = {{"Authorization", "Bearer " + agent().token()}};
    h.insert(h.end(), extra.begin(), extra.end());
    return agent().send({"PUT", "/api/v1/routes" + query, h, req.dump()}, std::chrono::seconds(60));
  }
  Json route(const std::string& domain, Json extra = Json::object()) {
    Json j = {{"domain", domain}, {"upstream", "127.0.0.1:" + std::to_string(up_.port())}};
    for (auto& [k, v] : extra.items()) {
      j[k] = v;
    }
    return j;
  }
  support::EchoUpstream up_;
};

TEST_F(Metrics, ExpositionCountsChangesAndPassesPromtool) {
  ASSERT_EQ(put(route("plain.example")).status, 200);
  // No certificate: the running master, which is the change's test, refuses
  // the route.
  auto r = put(route("nocert.example", {{"tls", true}}));
  ASSERT_EQ(r.status, 502) << r.body;
  r = put(route("plain.example"), "", {{"If-Match", "\"stale\""}});
  ASSERT_EQ(r.status, 412) << r.body;
  r = put(route("dry.example"), "?dry_run=1");
  ASSERT_EQ(r.status, 200) << r.body;
  r = agent().send({"POST",
                    "/api/v1/routes/batch?dry_run=1",
                    {{"Authorization", "Bearer " + agent().token()}},
                    Json{{"put", {route("dry.example")}}, {"delete", {"gone.example"}}}.dump()},
                   std::chrono::seconds(60));
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(makeRouteCert("tls.example"));
  r = put(route("tls.example", {{"tls", true}, {"rate_limit_rate", 5}}));
  ASSERT_EQ(r.status, 200) << r.body;
  r = agent().request("POST", "/api/v1/nginx/reload");
  ASSERT_EQ(jsonBody(r)["ok"], true) << r.body;
  ASSERT_EQ(agent().get("/api/v1/nope").status, 404);

  r = agent().send({"GET", "/api/v1/metrics/prometheus", {}, ""});
  EXPECT_EQ(r.status, 401) << "the token guards the metrics too";
  r = agent().get("/api/v1/metrics/prometheus");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // Without a dashboard in frps's configuration, no dashboard series.
  const std::string t = scrapeUntil({"zentrop_agent_frps_active"});
  EXPECT_EQ(t.find("zentrop_agent_frps_dashboard_up"), std::string::npos) << t;

  struct Want {
    std::string series;
    std::string value;
  } wants[] = {
      {R"(zentrop_agent_changes_total{kind="route_put",outcome="applied"})", "2"},
      {R"(zentrop_agent_changes_total{kind="route_put",outcome="reload_refused"})", "1"},
      {R"(zentrop_agent_changes_total{kind="route_put",outcome="precondition_failed"})", "1"},
      {R"(zentrop_agent_changes_total{kind="route_put",outcome="dry_run"})", "1"},
      {R"(zentrop_agent_changes_total{kind="reload",outcome="applied"})", "1"},
      {R"(zentrop_agent_route_batch_items_total{op="put",outcome="dry_run"})", "1"},
      {R"(zentrop_agent_route_batch_items_total{op="delete",outcome="dry_run"})", "1"},
      // With a master running it is the test of every route change: the
      // three applied changes and the refused one reloaded; nginx's own test
      // ran for the reload endpoint and for the first change, whose
      // generation server no master answered yet.
      {R"(zentrop_agent_change_duration_seconds_count{phase="reload"})", "4"},
      {R"(zentrop_agent_change_duration_seconds_count{phase="test"})", "2"},
      {"zentrop_agent_nginx_up", "1"},
      {"zentrop_agent_nginx_last_reload_success", "1"},
      {"zentrop_agent_routes", "2"},
      {"zentrop_agent_routes_tls", "1"},
      {"zentrop_agent_routes_limited", "1"},
      {"zentrop_agent_frps_active", "0"},
      {R"(zentrop_agent_frps_info{version="0.61.1"})", "1"},
      {R"(zentrop_agent_http_requests_total{route="/api/v1/routes",method="PUT",code="412"})", "1"},
      {R"(zentrop_agent_http_requests_total{route="other",method="GET",code="404"})", "1"},
      {R"(zentrop_agent_http_requests_total{route="/api/v1/metrics/prometheus",method="GET",code="401"})",
       "1"},
  };
  for (const Want& w : wants) {
    EXPECT_EQ(sampleValue(t, w.series), w.value) << w.series << "\nin:\n" << t;
  }
  // The expiry is the certificate's own not-after, as openssl reads it.
  auto end =
      support::runToEnd({"/usr/bin/openssl", "x509", "-noout", "-enddate", "-dateopt", "iso_8601",
                         "-in", "/var/lib/zentrop-agent/certs/tls.example/fullchain.pem"},
                        {});
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(end.out, m, std::regex(R"((\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d))")))
      << end.out << end.err;
  std::tm tm{};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  EXPECT_EQ(
      sampleValue(
          t,
          R"(zentrop_agent_certificate_not_after_timestamp_seconds{domain="tls.example",source="upload"})"),
      std::to_string(timegm(&tm)))
      << t;
  for (const char* family :
       {"zentrop_agent_build_info{version=", "zentrop_agent_process_resident_memory_bytes ",
        "zentrop_agent_process_open_fds ", "zentrop_agent_process_start_time_seconds ",
        "zentrop_agent_nginx_config_test_duration_seconds ",
        "zentrop_agent_change_last_applied_timestamp_seconds "}) {
    EXPECT_NE(t.find(std::string("\n") + family), std::string::npos) << family;
  }

  expectPromtoolClean(t);
}

// frps's dashboard on loopback with a user and password: the agent asks
// /api/serverinfo with basic authentication once it has been scraped, and
// its figures become series.
TEST_F(Metrics, FrpsDashboardFiguresWithBasicAuthentication) {
  support::ReleaseServer dashboard;
  dashboard.set("/api/serverinfo",
                {200,
                 R"({"version":"0.61.1","totalTrafficIn":123456,"totalTrafficOut":654321,)"
                 R"("curConns":7,"clientCounts":2,"proxyTypeCount":{"tcp":3,"http":1}})",
                 ""});
  dashboard.requireAuthorization("/api/serverinfo",
                                 "Basic YWRtaW46czMgY3IiZXQ=");  // admin, s3 cr"et
  ASSERT_TRUE(support::writeFile(frpsConfig(),
                                 "bindPort = 7000\n"
                                 "webServer.addr = \"127.0.0.1\"\n"
                                 "webServer.port = " +
                                     std::to_string(dashboard.port()) +
                                     "\n"
                                     "webServer.user = \"admin\"\n"
                                     "webServer.password = \"s3 cr\\\"et\"\n",
                                 0600));
  // Nobody has scraped yet: frps and its dashboard have not been asked.
  ::usleep(1500 * 1000);
  EXPECT_TRUE(dashboard.requested().empty());
  const std::string t = scrapeUntil({"zentrop_agent_frps_dashboard_up"});
  struct Want {
    std::string series;
    std::string value;
  } wants[] = {
      {"zentrop_agent_frps_dashboard_up", "1"},
      {"zentrop_agent_frps_clients", "2"},
      {"zentrop_agent_frps_connections", "7"},
      {"zentrop_agent_frps_traffic_in_bytes_total", "123456"},
      {"zentrop_agent_frps_traffic_out_bytes_total", "654321"},
      {R"(zentrop_agent_frps_proxies{type="tcp"})", "3"},
      {R"(zentrop_agent_frps_proxies{type="http"})", "1"},
      {R"(zentrop_agent_frps_proxies{type="udp"})", "0"},
  };
  for (const Want& w : wants) {
    EXPECT_EQ(sampleValue(t, w.series), w.value) << w.series << "\nin:\n" << t;
  }
  // Asked with the password, which the agent never shows.
  EXPECT_EQ(dashboard.requested(), std::vector<std::string>{"/api/serverinfo"});
  EXPECT_EQ(t.find("s3 cr"), std::string::npos);
  EXPECT_EQ(agent().stderrText().find("s3 cr"), std::string::npos);
  expectPromtoolClean(t);
}

TEST_F(Metrics, PrometheusScrapesTheAgentWithItsToken) {
  const std::string prometheus = packaged("prometheus");
  if (prometheus.empty()) {
    GTEST_SKIP() << "prometheus (Debian package prometheus) is not installed";
  }
  ASSERT_EQ(put(route("scraped.example")).status, 200);
  const std::string config = tmp().sub("prometheus.yml");
  ASSERT_TRUE(support::writeFile(config,
                                 "global:\n"
                                 "  scrape_interval: 1s\n"
                                 "scrape_configs:\n"
                                 "  - job_name: zentrop\n"
                                 "    metrics_path: /api/v1/metrics/prometheus\n"
                                 "    authorization:\n"
                                 "      credentials: " +
                                     agent().token() +
                                     "\n"
                                     "    static_configs:\n"
                                     "      - targets: ['127.0.0.1:7700']\n"));
  support::Child server;
  ASSERT_TRUE(server.spawn(
      {{prometheus, "--config.file=" + config, "--storage.tsdb.path=" + tmp().sub("tsdb"),
        "--web.listen-address=127.0.0.1:9090"},
       {},
       tmp().sub("prometheus.log"),
       tmp().sub("prometheus.log")}))
      << server.error();
  auto query = [&](const std::string& expr) -> Json {
    std::string q;
    for (unsigned char c : expr) {
      static const char* hex = "0123456789ABCDEF";
      if (std::isalnum(c) || c == '_') {
        q += static_cast<char>(c);
      } else {
        q += '%';
        q += hex[c >> 4];
        q += hex[c & 15];
      }
    }
    auto r = support::httpRequest(9090, {"GET", "/api/v1/query?query=" + q, {}, ""});
    Json j = Json::parse(r.body, nullptr, false);
    return j.is_object() && j.value("status", "") == "success" ? j["data"]["result"] : Json();
  };
  // The first scrape that worked: the target is up and the series are in.
  Json up;
  for (int i = 0; i < 120; ++i) {
    up = query("up{job=\"zentrop\"}");
    if (up.is_array() && !up.empty() && up[0]["value"][1] == "1" &&
        !query("zentrop_agent_routes").empty()) {
      break;
    }
    ::usleep(500 * 1000);
  }
  ASSERT_TRUE(up.is_array() && !up.empty()) << support::readFile(tmp().sub("prometheus.log"));
  EXPECT_EQ(up[0]["value"][1], "1") << support::readFile(tmp().sub("prometheus.log"));

  Json routes = query("zentrop_agent_routes");
  ASSERT_EQ(routes.size(), 1u) << routes.dump();
  EXPECT_EQ(routes[0]["value"][1], "1");
  Json applied = query("zentrop_agent_changes_total{kind=\"route_put\",outcome=\"applied\"}");
  ASSERT_EQ(applied.size(), 1u) << applied.dump();
  EXPECT_EQ(applied[0]["value"][1], "1");
  Json build = query("zentrop_agent_build_info");
  ASSERT_EQ(build.size(), 1u) << build.dump();
  EXPECT_FALSE(build[0]["metric"].value("version", "").empty()) << build.dump();
  server.signal(SIGTERM);
  EXPECT_TRUE(server.wait(std::chrono::seconds(20)));
}

}  // namespace
}  // namespace e2e
