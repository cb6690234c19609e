#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "e2e/agent_process.h"
#include "fixtures/http_client.h"
#include "fixtures/nginx_prefix.h"
#include "fixtures/standins.h"
#include "fixtures/temp_dir.h"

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

  // Starts a private nginx; later agentOptions() point at it.
  ::testing::AssertionResult startNginx(fixtures::NginxOptions opts = {});
  // Starts the agent and waits for ping; agent() is then the running agent.
  ::testing::AssertionResult startAgent(AgentOptions opts);
  ::testing::AssertionResult startAgent() { return startAgent(agentOptions()); }

  AgentProcess& agent() { return *agent_; }
  fixtures::NginxPrefix& nginx() { return *nginx_; }
  fixtures::StandIns& tools() { return tools_; }
  const fixtures::TempDir& tmp() const { return tmp_; }

 private:
  fixtures::TempDir tmp_;
  fixtures::StandIns tools_;
  std::unique_ptr<fixtures::NginxPrefix> nginx_;
  std::unique_ptr<AgentProcess> agent_;
};

}  // namespace e2e
