#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/child.h"
#include "support/http_client.h"
#include "support/openapi_check.h"

// The built zentrop-agent as a child process: start it with a token, flags
// and environment, wait until it answers ping, send requests, stop it with
// SIGTERM and read what it wrote to standard error.
namespace e2e {

using support::Headers;
using support::HttpResponse;

// The agent binary this test build belongs to.
const char* agentBinary();

struct AgentOptions {
  // Given as ZENTROP_AGENT_TOKEN; std::nullopt leaves it unset.
  std::optional<std::string> token = std::string("e2e-token-0123456789abcdef");
  std::vector<std::string> args;  // command-line flags
  // Extra environment (KEY=VALUE). The agent otherwise sees only PATH, HOME
  // and the token.
  std::vector<std::string> env;
  // Directories put in front of the system PATH (stand-ins first).
  std::vector<std::string> pathFront;
  // Where the agent is expected to listen (for requests and the ping wait).
  uint16_t port = 7700;
};

// The agent's environment for opts: PATH, HOME, the token, then opts.env.
std::vector<std::string> agentEnvironment(const AgentOptions& opts);

class AgentProcess {
 public:
  // scratch: a directory for the captured standard output and error.
  AgentProcess(AgentOptions opts, std::string scratch);
  ~AgentProcess();  // SIGKILL if still running

  // Starts the agent and waits until GET /api/v1/ping answers 200.
  ::testing::AssertionResult start(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Starts the agent without waiting.
  ::testing::AssertionResult spawn();

  const AgentOptions& options() const { return opts_; }
  const std::string& token() const;
  uint16_t port() const { return opts_.port; }
  pid_t pid() const { return child_.pid(); }
  bool running() const { return child_.running(); }

  // A request with "Authorization: Bearer <token>" added.
  HttpResponse request(const std::string& method, const std::string& target,
                       const std::string& body = "", Headers headers = {});
  HttpResponse get(const std::string& target) { return request("GET", target); }
  // A request sent exactly as given (no Authorization added). Every reply
  // is checked against docs/openapi.yaml (apiDocument): a disagreement fails
  // the test.
  HttpResponse send(const support::HttpRequest& req,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // SIGTERM, then waits for the exit; nullopt when it has not ended in time
  // (it is then killed).
  std::optional<support::ExitStatus> stop(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::optional<support::ExitStatus> wait(std::chrono::milliseconds timeout);
  void signal(int sig) { child_.signal(sig); }

  std::string stderrText() const;
  std::string stdoutText() const;

 private:
  AgentOptions opts_;
  std::string scratch_;
  support::Child child_;
};

// docs/openapi.yaml, read once.
const support::ApiDocument& apiDocument();

// Runs the agent to its end with args and opts' environment (for flag and
// start-up checks); killed after timeout.
support::Finished runAgent(const AgentOptions& opts,
                           std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace e2e
