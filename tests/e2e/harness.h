#pragma once

#include <gtest/gtest.h>

#include <memory>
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
