// Request ids through the running agent and real nginx: a route change's
// reply names the agent and the request, and the lines the agent logs while
// handling it carry the same id.
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "base/version.h"
#include "e2e/harness.h"
#include "support/upstream.h"

namespace e2e {
namespace {

using Json = nlohmann::ordered_json;

class RequestIds : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    ASSERT_TRUE(startNginx());
    ASSERT_TRUE(startAgent());
  }
  HttpResponse putRoute(const std::string& domain, uint16_t upstream, support::Headers extra) {
    support::Headers h{{"Authorization", "Bearer " + agent().token()}};
    h.insert(h.end(), extra.begin(), extra.end());
    Json body = {{"domain", domain}, {"upstream", "127.0.0.1:" + std::to_string(upstream)}};
    return agent().send({"PUT", "/api/v1/routes", h, body.dump()}, std::chrono::seconds(60));
  }
};

// A route PUT logs nothing when it succeeds; one whose reload nginx's master
// refuses (port 80 is taken) logs the refusal from the handler's worker
// thread.
TEST_F(RequestIds, RoutePutReplyAndItsLogLinesShareTheId) {
  const std::string server = std::string("zentrop-agent/") + base::kAgentVersion;
  support::EchoUpstream up;
  {
    support::EchoUpstream holder(80);
    ASSERT_EQ(holder.port(), 80);
    HttpResponse r = putRoute("held.example", up.port(), {{"X-Request-Id", "ctl-7f3a/put-1"}});
    EXPECT_EQ(r.status, 502) << r.body;
    EXPECT_EQ(r.header("X-Request-Id"), "ctl-7f3a/put-1");
    EXPECT_EQ(r.header("Server"), server);
  }
  const std::string log = agent().stderrText();
  const std::regex refusal(R"((^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d request_id=ctl-7f3a/put-1 )"
                           R"(nginx 拒绝了新配置，恢复原文件: [^\n]*bind\(\) to 0\.0\.0\.0:80 )");
  EXPECT_TRUE(std::regex_search(log, refusal)) << log;

  // Without an id of its own the controller gets a generated one, and the
  // same id sent twice comes back as sent: the agent does not make ids
  // unique for the client.
  HttpResponse r = putRoute("free.example", up.port(), {});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"domain\":\"free.example\",\"ok\":true,\"websocket\":false}\n");
  EXPECT_TRUE(std::regex_match(r.header("X-Request-Id"), std::regex("[0-9a-f]{32}")))
      << r.header("X-Request-Id");
  EXPECT_EQ(r.header("Server"), server);
  EXPECT_EQ(agent().stderrText().find(r.header("X-Request-Id")), std::string::npos);
  r = putRoute("free.example", up.port(), {{"X-Request-Id", "ctl-7f3a/put-1"}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("X-Request-Id"), "ctl-7f3a/put-1");
}

}  // namespace
}  // namespace e2e
