#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "e2e/agent_process.h"
#include "support/http_client.h"
#include "support/nginx_prefix.h"
#include "support/standins.h"
#include "support/temp_dir.h"

// The shared base of the end-to-end tests. Every test case runs in its own
// sandbox process (tests/e2e/sandbox.sh): private mounts and network, empty
// tmpfs over the agent's fixed host paths, loopback up, ports free.
namespace e2e {

// True inside the sandbox launched by tests/e2e/sandbox.sh.
bool inSandbox();

// Makes /usr/sbin/nginx vanish for this sandbox (every other program in
// /usr/sbin stays), for tests of a host without nginx. "" or the reason it
// failed.
std::string hideSystemNginx();

// A reply's body as JSON; a body that does not parse fails the test (and
// gives a discarded value).
nlohmann::ordered_json jsonBody(const HttpResponse& r);

// Standard base 64 (with padding), for Basic authorization headers.
std::string base64(const std::string& in);

// A listening TCP socket on 0.0.0.0:port for the life of the object, so
// that nginx cannot bind it: `nginx -t` passes a server on that port, while
// the running master refuses every reload that adds one.
class HeldPort {
 public:
  explicit HeldPort(uint16_t port);
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

// A self-signed pair for domain in the agent's default certificate
// directory, where a TLS route without cert_dir looks for it.
::testing::AssertionResult makeRouteCert(const std::string& domain);

// A request to nginx on port 80 for host.
HttpResponse viaNginx(const std::string& host, support::Headers extra = {});
// nginx takes up a reload once its new workers run, and for a moment the old
// ones may still answer: polls until done holds five times in a row (up to
// about 10 s).
::testing::AssertionResult eventually(const std::function<bool()>& done);
// nginx answers a request for host on port 80 with status (eventually).
::testing::AssertionResult serves(const std::string& host, int status, support::Headers extra = {});

// The first certificate a TLS server on 127.0.0.1:port presents, as PEM;
// serverName "" sends no server name. What openssl printed when there is
// none.
std::string presentedCertificate(int port, const std::string& serverName = "");

struct HttpsReply {
  int status = 0;  // 0: no HTTP answer
  std::string body;
};
// GET https://127.0.0.1:port/target with curl and the agent's bearer token,
// the certificate unchecked.
HttpsReply httpsGet(int port, const std::string& target, const std::string& token);

class AgentTest : public ::testing::Test {
 protected:
  AgentTest();
  void SetUp() override;
  void TearDown() override;

  // Options that put the stand-ins first on PATH and, when nginx() runs,
  // hand the agent its wrapper and log directory.
  AgentOptions agentOptions() const;

  // The private nginx of an end-to-end test: workers as www-data, the
  // placeholder server on 127.0.0.1:8081 answering 404, requests logged.
  static support::NginxOptions nginxOptions();
  // Starts a private nginx under tmp()/nginx (opts.dir is set here); later
  // agentOptions() point at it.
  ::testing::AssertionResult startNginx(support::NginxOptions opts = nginxOptions());
  // Starts the agent and waits for ping; agent() is then the running agent.
  ::testing::AssertionResult startAgent(AgentOptions opts);
  ::testing::AssertionResult startAgent() { return startAgent(agentOptions()); }

  AgentProcess& agent() { return *agent_; }
  support::NginxPrefix& nginx() { return *nginx_; }
  support::StandIns& tools() { return tools_; }
  const support::TempDir& tmp() const { return tmp_; }

 private:
  support::TempDir tmp_;
  support::StandIns tools_;
  std::unique_ptr<support::NginxPrefix> nginx_;
  std::unique_ptr<AgentProcess> agent_;
};

}  // namespace e2e
