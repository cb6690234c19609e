// The HTTP front door of the running agent: token check, router answers,
// reply format, request bodies, time-outs, concurrency and graceful stop.
#include <unistd.h>

#include <atomic>
#include <future>
#include <regex>
#include <thread>

#include "e2e/harness.h"

namespace e2e {
namespace {

using support::Connection;
using support::HttpRequest;
using Clock = std::chrono::steady_clock;

// The exact 401 body, including the trailing newline, which the tests compare byte for byte.
const std::string kUnauthorized = "{\"error\":\"unauthorized\"}\n";
const std::string kJSON = "application/json; charset=utf-8";

// Every test in this fixture starts its own agent in SetUp, and ASSERT_TRUE there stops the test
// before its body runs if the agent never answers ping.
class ApiFrame : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    AgentOptions o = agentOptions();
    // An explicit directory keeps nginx detection out of these tests.
    o.args = {"-nginx-conf-dir", tmp().sub("conf.d")};
    ASSERT_TRUE(startAgent(o));
  }
  // The request goes through send(), so the given header is the only Authorization sent and no
  // token is added.
  HttpResponse withAuth(const std::string& authorization,
                        const std::string& target = "/api/v1/ping") {
    return agent().send({"GET", target, {{"Authorization", authorization}}, ""});
  }
};

TEST_F(ApiFrame, PingAnswersItsBodyByteForByte) {
  auto r = agent().get("/api/v1/ping");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), kJSON);
  EXPECT_EQ(r.body, "{\"ok\":true,\"service\":\"zentrop-agent\"}\n");
}

TEST_F(ApiFrame, TokenCheck) {
  const std::string& t = agent().token();
  // A string of the same length that differs only in its last character: a token ending in "f"
  // gets "x", and one ending in "x" gets "y". The token must not be empty for back() to be valid.
  std::string lastDiffers = t.substr(0, t.size() - 1) + (t.back() == 'x' ? "y" : "x");
  // The table pins the rules: the scheme matches in any case, blanks around the value are trimmed,
  // and the token must match exactly, with no prefix, suffix or missing separator.
  struct Case {
    const char* label;
    std::optional<std::string> authorization;
    int status;
  } cases[] = {
      {"no header", std::nullopt, 401},
      {"basic scheme", "Basic " + t, 401},
      {"scheme alone", "Bearer", 401},
      {"scheme and blank", "Bearer ", 401},
      {"last character differs", "Bearer " + lastDiffers, 401},
      {"token prefix", "Bearer " + t.substr(0, t.size() - 1), 401},
      {"token with a suffix", "Bearer " + t + "0", 401},
      {"no blank after scheme", "Bearer" + t, 401},
      {"blanks around", "   Bearer    " + t + "   ", 200},
      {"lower-case scheme", "bearer " + t, 200},
      {"upper-case scheme", "BEARER " + t, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    HttpRequest req{"GET", "/api/v1/ping", {}, ""};
    if (c.authorization) {
      req.headers.push_back({"Authorization", *c.authorization});
    }
    auto r = agent().send(req);
    EXPECT_EQ(r.status, c.status) << r.error;
    // The body and Content-Type are checked only for refusals, because accepted cases return the
    // normal ping body.
    if (c.status == 401) {
      EXPECT_EQ(r.body, kUnauthorized);
      EXPECT_EQ(r.header("Content-Type"), kJSON);
    }
  }
  // A wrong token on a route with a body is refused the same way.
  auto r = agent().send({"POST",
                         "/api/v1/frps/action",
                         {{"Authorization", "Bearer nope"}},
                         "{\"action\":\"start\"}"});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, kUnauthorized);
  // No systemctl call proves the refused request never reached the action handler.
  EXPECT_TRUE(tools().calls("systemctl").empty());
}

TEST_F(ApiFrame, UnauthenticatedRequestIsAnsweredWithoutReadingItsBody) {
  // The body announced is never sent; the 401 must come anyway.
  Connection c;
  ASSERT_TRUE(c.open(agent().port()));
  // The request announces 100000 bytes but sends only a few; if the agent waited for the body,
  // readResponse would time out after 5 s instead of returning 401.
  ASSERT_TRUE(
      c.send("PUT /api/v1/routes HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
             "Content-Length: 100000\r\n\r\n{\"domain\":"));
  auto r = c.readResponse(std::chrono::seconds(5));
  EXPECT_EQ(r.status, 401) << r.error;
  EXPECT_EQ(r.body, kUnauthorized);
}

// None of these requests carries a token, so a 404 or 405 here shows that routing is decided
// before authentication.
TEST_F(ApiFrame, RouterAnswersBeforeTheTokenCheck) {
  struct Case {
    const char* method;
    const char* target;
    int status;
  } cases[] = {
      {"GET", "/api/v1/nope", 404},
      {"GET", "/api/v1/ping/", 404},  // a trailing slash is another path
      {"GET", "/api/v1/routes/a.test/conf/extra", 404},
      {"GET", "/", 404},
      {"POST", "/api/v1/ping", 405},
      {"DELETE", "/api/v1/status", 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto r = agent().send({c.method, c.target, {}, ""});
    EXPECT_EQ(r.status, c.status) << r.error;
    if (c.status == 404) {
      // The body must begin with the router's text and be at most 19 bytes, which leaves room for
      // only a trailing newline.
      EXPECT_EQ(r.body.substr(0, 18), "404 page not found");
      EXPECT_LE(r.body.size(), 19u);
      EXPECT_NE(r.header("Content-Type").find("text/plain"), std::string::npos);
    }
  }
  auto r = agent().send({"POST", "/api/v1/ping", {}, ""});
  ASSERT_EQ(r.status, 405);
  std::string allow = r.header("Allow");
  EXPECT_NE(allow.find("GET"), std::string::npos) << allow;
  EXPECT_NE(allow.find("HEAD"), std::string::npos) << allow;
  // The 405 must list the methods the route accepts and must not list the method that was refused.
  EXPECT_EQ(allow.find("POST"), std::string::npos) << allow;

  // /api/v1/routes answers GET, HEAD and PUT.
  r = agent().send({"DELETE", "/api/v1/routes", {}, ""});
  ASSERT_EQ(r.status, 405);
  allow = r.header("Allow");
  for (const char* m : {"GET", "HEAD", "PUT"}) {
    EXPECT_NE(allow.find(m), std::string::npos) << allow;
  }
}

TEST_F(ApiFrame, UncleanPathsRedirectPermanentlyToTheCleanForm) {
  struct Case {
    const char* target;
    const char* location;
  } cases[] = {
      {"//api/v1/ping", "/api/v1/ping"},
      {"/api//v1/ping", "/api/v1/ping"},
      {"/api/v1/../v1/ping", "/api/v1/ping"},
      {"/api/./v1/ping", "/api/v1/ping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = agent().send({"GET", c.target, {}, ""});
    EXPECT_EQ(r.status, 301) << r.error;
    EXPECT_EQ(r.header("Location"), c.location);
  }
}

// Both requests share one connection; if HEAD let any body bytes through, they would come before
// the GET's status line and break its parse.
TEST_F(ApiFrame, HeadAnswersLikeGetWithoutABody) {
  Connection c;
  ASSERT_TRUE(c.open(agent().port()));
  HttpRequest head{"HEAD", "/api/v1/ping", {{"Authorization", "Bearer " + agent().token()}}, ""};
  auto r = c.roundTrip(head, agent().port());
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.header("Content-Type"), kJSON);
  // No body bytes may follow: the next reply on the same connection must
  // start right away with its status line.
  HttpRequest get = head;
  get.method = "GET";
  r = c.roundTrip(get, agent().port());
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, "{\"ok\":true,\"service\":\"zentrop-agent\"}\n");
}

TEST_F(ApiFrame, BadBodiesAnswerInvalidJSON) {
  struct Case {
    const char* label;
    std::string body;
  } cases[] = {
      {"empty", ""},
      {"malformed", "{\"action\":"},
      {"not an object", "[\"start\"]"},
      {"wrong type", "{\"action\":5}"},
      {"over the 1024-byte limit",
       "{\"action\":\"start\",\"pad\":\"" + std::string(1100, 'a') + "\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // request() adds the token, so each bad body reaches the handler's decoder; the last case is
    // about 1127 bytes, which is over the 1024-byte limit.
    auto r = agent().request("POST", "/api/v1/frps/action", c.body);
    EXPECT_EQ(r.status, 400) << r.error;
    EXPECT_EQ(r.body, "{\"error\":\"invalid JSON\"}\n");
  }
  EXPECT_TRUE(tools().calls("systemctl").empty());
}

TEST_F(ApiFrame, ErrorTextIsEscapedInTheJSONReply) {
  // The tool's complaint reaches the reply, with &, < and > escaped and
  // Chinese text as UTF-8.
  tools().define("systemctl", {{{"start", "frps"}, false, "boom & <unit> 失败\n", "", 1, ""}});
  auto r =
      agent().request("POST", "/api/v1/frps/action", "{\"ACTION\":\"start\",\"extra\":1} trailing");
  EXPECT_EQ(r.status, 502) << r.error;
  EXPECT_EQ(r.body,
            "{\"error\":\"systemctl start frps 失败: boom \\u0026 \\u003cunit\\u003e 失败\"}\n");
  ASSERT_EQ(tools().calls("systemctl").size(), 1u);
  EXPECT_EQ(tools().calls("systemctl")[0], (std::vector<std::string>{"start", "frps"}));
}

TEST_F(ApiFrame, HugeHeaderFieldIsRefusedAndTheAgentKeepsServing) {
  // 70000 bytes in a single header field, which is too large for the agent to accept.
  const std::string pad(70000, 'v');
  struct Case {
    const char* label;
    std::string request;
  } cases[] = {
      {"field value", "GET /api/v1/ping HTTP/1.1\r\nHost: x\r\nX-Pad: " + pad + "\r\n\r\n"},
      {"field name", "GET /api/v1/ping HTTP/1.1\r\nHost: x\r\n" + pad + ": 1\r\n\r\n"},
      {"trailer field",
       "POST /api/v1/frps/action HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + agent().token() +
           "\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX-Pad: " + pad + "\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Connection conn;
    ASSERT_TRUE(conn.open(agent().port()));
    ASSERT_TRUE(conn.send(c.request));
    auto r = conn.readResponse(std::chrono::seconds(5));
    // Either 431 or 400 is accepted as the refusal.
    EXPECT_TRUE(r.status == 431 || r.status == 400) << r.status << " " << r.error;
    // A ping after each case shows the server survived the oversized request.
    auto ping = agent().get("/api/v1/ping");
    EXPECT_EQ(ping.status, 200) << ping.error << agent().stderrText();
  }
  EXPECT_TRUE(tools().calls("systemctl").empty());
}

TEST_F(ApiFrame, BodiesOverOneMebibyteReachRoutesThatAllowThem) {
  // 1.5 MiB of non-JSON to the 2 MiB certificate upload: the handler decodes
  // it (and refuses it as JSON), the frame does not.
  std::string body(3 << 19, 'x');
  auto r = agent().request("POST", "/api/v1/certs", body);
  EXPECT_EQ(r.status, 400) << r.error;
  EXPECT_EQ(r.header("Content-Type"), kJSON);
  EXPECT_EQ(r.body, "{\"error\":\"invalid JSON\"}\n");
}

TEST_F(ApiFrame, ClientSendingA17MiBChinaListReadsItsRefusal) {
  // The whole request is written before the reply is read, as a simple client
  // does; the agent must not reset the connection under it.
  Connection c;
  ASSERT_TRUE(c.open(agent().port()));
  // 17 << 20 is 17825792 bytes; the headers and the whole body are written with one send before
  // any reply is read.
  std::string body(17 << 20, '1');
  ASSERT_TRUE(c.send("PUT /api/v1/china-cidr HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                     agent().token() + "\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body))
      << c.lastError();
  auto r = c.readResponse(std::chrono::seconds(10));
  EXPECT_EQ(r.status, 400) << r.error;
  EXPECT_EQ(r.body, "{\"error\":\"invalid JSON\"}\n");
}

TEST_F(ApiFrame, ClientSendingHeadersSlowlyIsCutOffAtTenSecondsWhileOthersAreServed) {
  Connection slow;
  ASSERT_TRUE(slow.open(agent().port()));
  // The string is 64 bytes and is sent at about one byte per second, since each step waits up to 1
  // s for a close, so a server with no header timeout would hold the connection for about 64 s.
  const std::string drip = "GET /api/v1/ping HTTP/1.1\r\nHost: x\r\nX-Slow: aaaaaaaaaaaaaaaaaaaa";
  auto start = Clock::now();
  bool closed = false;
  for (size_t i = 0; i < drip.size() && !closed; ++i) {
    if (!slow.send(drip.substr(i, 1))) {
      closed = true;
      break;
    }
    // A ping is sent after three bytes, while the slow connection is open and its headers are
    // unfinished.
    if (i == 2) {
      // Served normally while the slow client holds its connection.
      auto r = agent().get("/api/v1/ping");
      EXPECT_EQ(r.status, 200) << r.error;
    }
    closed = slow.waitClosed(std::chrono::seconds(1));
  }
  auto elapsed = Clock::now() - start;
  ASSERT_TRUE(closed) << "still connected after " << drip.size() << " s";
  // Nine seconds allows for timing slack below the ten-second cutoff.
  EXPECT_GE(elapsed, std::chrono::seconds(9));
  // No '{' in what was received shows the slow client never got a JSON reply before being cut off.
  EXPECT_EQ(slow.received().find('{'), std::string::npos) << slow.received();
  EXPECT_EQ(agent().get("/api/v1/ping").status, 200);
}

TEST_F(ApiFrame, IdleKeepAliveConnectionsDoNotBlockNewClients) {
  // Each of the 200 connections completes one round trip first, so they sit open as idle
  // keep-alive connections while the new client connects.
  std::vector<Connection> idle(200);
  HttpRequest ping{"GET", "/api/v1/ping", {{"Authorization", "Bearer " + agent().token()}}, ""};
  for (auto& c : idle) {
    ASSERT_TRUE(c.open(agent().port())) << c.lastError();
    ASSERT_EQ(c.roundTrip(ping, agent().port()).status, 200);
  }
  auto r = agent().get("/api/v1/ping");
  EXPECT_EQ(r.status, 200) << r.error;
  // The idle ones are still usable.
  EXPECT_EQ(idle.front().roundTrip(ping, agent().port()).status, 200);
  EXPECT_EQ(idle.back().roundTrip(ping, agent().port()).status, 200);
}

// A stand-in nginx whose configuration test blocks until the test releases
// it: a handler that runs for as long as the test wants.
class BlockingHandler : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    release_ = tmp().sub("release");
    entered_ = tmp().sub("entered");
    // The reload endpoint tests with -T.
    const std::string block =
        "touch '" + entered_ + "'; while [ ! -e '" + release_ + "' ]; do sleep 0.05; done";
    tools().define(
        "nginx", {{{"-t"}, false, "nginx: configuration file test is successful\n", "", 0, block},
                  {{"-T"}, false, "nginx: configuration file test is successful\n", "", 0, block}});
    AgentOptions o = agentOptions();
    // The environment variable points the agent at the scripted nginx in the tools directory.
    o.env.push_back("ZENTROP_AGENT_NGINX_BIN=" + tools().binDir() + "/nginx");
    o.args = {"-nginx-conf-dir", tmp().sub("conf.d")};
    ASSERT_TRUE(startAgent(o));
  }
  // Starts POST /api/v1/nginx/reload and waits until nginx -t is running.
  std::future<HttpResponse> startBlockedRequest() {
    auto f = std::async(std::launch::async,
                        [this] { return agent().request("POST", "/api/v1/nginx/reload", "", {}); });
    // This waits up to 1000 × 10 ms, which is 10 s, for the script to signal that it has started.
    for (int i = 0; i < 1000 && !support::fileExists(entered_); ++i) {
      usleep(10000);
    }
    EXPECT_TRUE(support::fileExists(entered_));
    return f;
  }
  void release() { support::writeFile(release_, ""); }

  std::string release_;
  std::string entered_;
};

TEST_F(BlockingHandler, SlowHandlerDoesNotDelayOtherRequests) {
  auto blocked = startBlockedRequest();
  for (int i = 0; i < 5; ++i) {
    auto r = agent().get("/api/v1/ping");
    EXPECT_EQ(r.status, 200) << r.error;
  }
  // The reload is still pending after five pings were answered, so those pings did not wait for
  // it.
  EXPECT_EQ(blocked.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  release();
  auto r = blocked.get();
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_NE(r.body.find("\"test_ok\":true"), std::string::npos) << r.body;
}

TEST_F(BlockingHandler, GracefulStopLetsTheActiveRequestFinish) {
  auto blocked = startBlockedRequest();
  agent().signal(SIGTERM);
  // Stopping: new connections are no longer accepted.
  Connection c;
  // Connecting is retried every 10 ms for up to about 2 s, until the agent stops accepting
  // connections after SIGTERM.
  for (int i = 0; i < 200 && c.open(agent().port()); ++i) {
    c.close();
    usleep(10000);
  }
  EXPECT_FALSE(c.open(agent().port()));
  release();
  auto r = blocked.get();
  EXPECT_EQ(r.status, 200) << r.error;
  // After the released request completes, the agent must exit on its own with status 0.
  auto st = agent().wait(std::chrono::seconds(10));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->describe(), "exit 0");
}

TEST_F(BlockingHandler, GracefulStopGivesUpOnAHandlerAfterItsGracePeriod) {
  auto blocked = startBlockedRequest();
  agent().signal(SIGTERM);
  // The release comes only after the wait, so the agent has to exit while the handler is still
  // blocked, within 20 s of SIGTERM.
  auto st = agent().wait(std::chrono::seconds(20));
  release();
  ASSERT_TRUE(st) << "agent still running 20 s after SIGTERM";
  EXPECT_EQ(st->describe(), "exit 0");
  // This waits for the async request to end, now that its script has been released, before the
  // fixture is torn down.
  blocked.wait();
}

class NoNginx : public AgentTest {};

TEST_F(NoNginx, StartsAndServesWhileTheBackgroundResolutionLogsItsFailure) {
  // An empty return from hideSystemNginx means the system nginx is hidden and the agent will find
  // no executable.
  ASSERT_EQ(hideSystemNginx(), "");
  ASSERT_TRUE(startAgent());
  const std::string line =
      "nginx conf dir 预解析失败（路由写入时会重试）: 未找到可用的 nginx 可执行文件；请先在 VPS "
      "安装 "
      "Nginx（apt install nginx / yum install nginx），或用 ZENTROP_AGENT_NGINX_BIN 显式指定路径\n";
  std::string err;
  // Stderr is polled every 10 ms for up to 5 s until the failure marker appears.
  for (int i = 0; i < 500 && err.find("预解析失败") == std::string::npos; ++i) {
    usleep(10000);
    err = agent().stderrText();
  }
  // regex_match must match the whole of stderr: one timestamp of the form "YYYY/MM/DD HH:MM:SS "
  // followed by exactly this line, with each ( ) / and . escaped through the $& replacement.
  EXPECT_TRUE(std::regex_match(
      err, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )" +
                      std::regex_replace(line, std::regex(R"([()/.])"), R"(\$&)"))))
      << err;
  EXPECT_EQ(agent().get("/api/v1/ping").status, 200);
  // A failed resolution must not write the file that records the resolved directory.
  EXPECT_FALSE(support::fileExists("/var/lib/zentrop-agent/nginx_conf_dir"));
}

class WithNginx : public AgentTest {};

TEST_F(WithNginx, BackgroundResolutionFindsTheDirectoryNginxLoads) {
  ASSERT_TRUE(startNginx());
  ASSERT_TRUE(startAgent());
  std::string note = "/var/lib/zentrop-agent/nginx_conf_dir";
  // The note file is polled every 10 ms for up to 10 s until it is non-empty.
  for (int i = 0; i < 1000 && support::readFile(note).empty(); ++i) {
    usleep(10000);
  }
  EXPECT_EQ(support::readFile(note), nginx().confDir()) << agent().stderrText();
  // The agent's probe file must be gone after resolution, and stderr must stay empty on success.
  EXPECT_FALSE(support::fileExists(nginx().confDir() + "/zentrop-probe.conf"));
  EXPECT_EQ(agent().stderrText(), "");
}

}  // namespace
}  // namespace e2e
