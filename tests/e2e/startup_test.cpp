// Start-up of the built agent: flags, environment, fatal messages, the
// directories it creates, and the stop on SIGINT and SIGTERM.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "e2e/harness.h"

namespace e2e {
namespace {

// Gives the tests below the suite name Startup; all they use (agentOptions, runAgent, startAgent,
// agent) comes from AgentTest.
class Startup : public AgentTest {};

// One log line: local date and time, a blank, the message, a line feed.
::testing::AssertionResult isLogLine(const std::string& text, const std::string& message) {
  // Four digits, two slash-separated pairs, a blank, hh:mm:ss and a blank, anchored at the start;
  // static, so it is compiled once for all calls.
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::smatch m;
  if (!std::regex_search(text, m, prefix)) {
    return ::testing::AssertionFailure() << "no date-and-time prefix in: " << text;
  }
  // Since the match starts at position 0, m.length() is the prefix's length; the remainder must be
  // exactly the message plus one line feed, so any second line or trailing text fails.
  if (text.substr(m.length()) != message + "\n") {
    return ::testing::AssertionFailure() << "log line is: " << text;
  }
  return ::testing::AssertionSuccess();
}

TEST_F(Startup, FatalConfigurationErrorsExitOneWithTheirMessage) {
  const std::string remote =
      "检测到 Agent 将监听非回环地址 %s；默认安全模式只监听 127.0.0.1:7700。"
      "如确认需要远程监听，请设置 ZENTROP_AGENT_ALLOW_REMOTE=1";
  // regex_replace swaps every "%s" in the template for the address the agent is expected to name.
  auto remoteMsg = [&](const std::string& addr) {
    return std::regex_replace(remote, std::regex("%s"), addr);
  };
  // The cases tell apart an absent token, an empty one and a blank one: the first two get the
  // message naming both sources, blanks get "agent token is required".
  struct Case {
    const char* label;
    std::optional<std::string> token;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string message;
  } cases[] = {
      {"no token", std::nullopt, {}, {}, "ZENTROP_AGENT_TOKEN or -token is required"},
      {"empty token env", "", {}, {}, "ZENTROP_AGENT_TOKEN or -token is required"},
      {"empty token flag",
       std::nullopt,
       {"-token="},
       {},
       "ZENTROP_AGENT_TOKEN or -token is required"},
      {"blank token", "   ", {}, {}, "agent token is required"},
      {"blank token flag", std::nullopt, {"--token", " \t"}, {}, "agent token is required"},
      {"any address", "t", {"-listen", "0.0.0.0:7700"}, {}, remoteMsg("0.0.0.0:7700")},
      {"empty host", "t", {"-listen=:7700"}, {}, remoteMsg(":7700")},
      {"host name", "t", {}, {"ZENTROP_AGENT_LISTEN=myhost:7700"}, remoteMsg("myhost:7700")},
      {"flag overrides allow env",
       "t",
       {"-allow-remote=false", "-listen", "0.0.0.0:7700"},
       {"ZENTROP_AGENT_ALLOW_REMOTE=1"},
       remoteMsg("0.0.0.0:7700")},
      {"allow env not truthy",
       "t",
       {"-listen", "0.0.0.0:7700"},
       {"ZENTROP_AGENT_ALLOW_REMOTE=enabled"},
       remoteMsg("0.0.0.0:7700")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    AgentOptions o = agentOptions();
    o.token = c.token;
    o.args = c.args;
    // Appended, not assigned, so the harness's default environment stays and the case's entries
    // come after it.
    o.env.insert(o.env.end(), c.env.begin(), c.env.end());
    auto f = runAgent(o);
    // Each fatal case must exit 1, leave exactly one log line on standard error and print nothing
    // on standard output.
    EXPECT_EQ(f.status.describe(), "exit 1");
    EXPECT_TRUE(isLogLine(f.err, c.message));
    EXPECT_EQ(f.out, "");
  }
}

TEST_F(Startup, ListenAddressWithoutPortIsInvalid) {
  AgentOptions o = agentOptions();
  o.args = {"-listen", "127.0.0.1"};
  auto f = runAgent(o);
  EXPECT_EQ(f.status.describe(), "exit 1");
  // Only fragments are checked: the agent's own wording and the parser's reason "missing port",
  // not a whole log line.
  EXPECT_TRUE(f.err.find(" Agent 监听地址无效: ") != std::string::npos) << f.err;
  EXPECT_NE(f.err.find("missing port"), std::string::npos) << f.err;
}

TEST_F(Startup, ListenerThatCannotOpenIsFatal) {
  // Holds loopback port 7700 so the agent cannot open its listener there; the socket is closed
  // only after runAgent has returned.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(7700);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  auto f = runAgent(agentOptions());
  close(fd);
  EXPECT_EQ(f.status.describe(), "exit 1");
  // Without multiline mode ^ and $ match only at the ends of the string, and .+ stops at a line
  // feed, so this demands exactly one log line.
  EXPECT_TRUE(std::regex_search(f.err, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .+\n$)")))
      << f.err;
}

TEST_F(Startup, VersionHelpAndBadFlags) {
  struct Case {
    std::vector<std::string> args;
    std::string status;
    std::string out;     // exact standard output
    std::string errHas;  // in standard error
  } cases[] = {
      // No token needed for these.
      {{"-version"}, "exit 0", "zentrop-agent 0.15.0\n", ""},
      {{"--version"}, "exit 0", "zentrop-agent 0.15.0\n", ""},
      {{"-version=true", "-listen", "0.0.0.0:1"}, "exit 0", "zentrop-agent 0.15.0\n", ""},
      {{"-h"}, "exit 0", "", "-nginx-conf-dir"},
      {{"--help"}, "exit 0", "", "print agent version and exit"},
      {{"-bogus"}, "exit 2", "", "bogus"},
      {{"-bogus"}, "exit 2", "", "-listen"},  // the usage follows the error
      {{"-allow-remote=perhaps"}, "exit 2", "", "perhaps"},
      {{"-listen"}, "exit 2", "", "listen"},  // a value is missing
      {{"-frps-checksum-timeout=1.5"}, "exit 2", "", "-frps-checksum-timeout: want seconds"},
  };
  for (const auto& c : cases) {
    // The trace names the case by its arguments joined, since these cases carry no label.
    SCOPED_TRACE(support::joinArgs(c.args));
    AgentOptions o = agentOptions();
    // The token is cleared, so each case shows that version and help need none and that flag
    // errors are reported without one.
    o.token = std::nullopt;
    o.args = c.args;
    auto f = runAgent(o);
    EXPECT_EQ(f.status.describe(), c.status);
    EXPECT_EQ(f.out, c.out);
    EXPECT_NE(f.err.find(c.errHas), std::string::npos) << f.err;
  }
}

TEST_F(Startup, BooleanFlagAloneDoesNotTakeTheNextArgument) {
  // -allow-remote false: the flag is true and "false" ends the flags, so a
  // remote address is accepted and the agent serves.
  AgentOptions o = agentOptions();
  o.args = {"-listen", "0.0.0.0:7700", "-allow-remote", "false"};
  // With the flag taken as true, the remote address passes and the agent starts serving.
  ASSERT_TRUE(startAgent(o));
  auto st = agent().stop();
  ASSERT_TRUE(st);
  // stop() yields the ended status; exit 0 means the agent stopped cleanly.
  EXPECT_EQ(st->describe(), "exit 0");
}

TEST_F(Startup, AcceptsRemoteAddressWhenAllowedByEnvironment) {
  AgentOptions o = agentOptions();
  // " Yes ", with blanks and a capital, counts as allowing, unlike "enabled" in the fatal cases.
  o.env = {"ZENTROP_AGENT_ALLOW_REMOTE= Yes ", "ZENTROP_AGENT_LISTEN=0.0.0.0:7700"};
  ASSERT_TRUE(startAgent(o));
}

TEST_F(Startup, CreatesItsDirectoriesWithMode0750WhateverTheUmask) {
  std::string base = tmp().sub("deep");
  AgentOptions o = agentOptions();
  o.args = {"-nginx-conf-dir", base + "/nginx/conf", "-certs-dir", base + "/certs/x",
            "--data-dir=" + base + "/data"};
  // A plain mkdir with 0750 under umask 077 would give 0700, so finding 0750 shows the agent sets
  // the mode itself; the old mask is restored right after the start.
  mode_t old = umask(077);
  auto started = startAgent(o);
  umask(old);
  ASSERT_TRUE(started);
  // The intermediate directories are checked too, not only the leaves named on the command line.
  for (const char* d : {"/nginx", "/nginx/conf", "/certs", "/certs/x", "/data"}) {
    SCOPED_TRACE(d);
    struct stat st;
    ASSERT_EQ(stat((base + d).c_str(), &st), 0);
    // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type.
    EXPECT_EQ(st.st_mode & 07777, 0750u);
  }
  // An explicit nginx directory is never detected, so no note is written.
  EXPECT_FALSE(support::fileExists(base + "/data/nginx_conf_dir"));
}

TEST_F(Startup, DefaultDirectoriesAreCreatedUnderTheStateDirectory) {
  ASSERT_TRUE(startAgent());
  struct stat st;
  ASSERT_EQ(stat("/var/lib/zentrop-agent/certs", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}

// OpenSSL and the download library are opened by the features that need
// them, never by the start or by an answer that does not.
TEST_F(Startup, IdleAgentLoadsNeitherOpenSSLNorTheDownloadLibrary) {
  ASSERT_TRUE(startAgent());
  ASSERT_EQ(agent().get("/api/v1/ping").status, 200);
  // /proc/<pid>/maps lists every file mapped into the process; finding the agent's own name shows
  // the right process was read.
  const std::string maps = support::readFile("/proc/" + std::to_string(agent().pid()) + "/maps");
  ASSERT_NE(maps.find("zentrop-agent"), std::string::npos) << maps;
  for (const char* lib : {"libssl", "libcrypto", "libcurl", "libzentrop-fetch"}) {
    EXPECT_EQ(maps.find(lib), std::string::npos) << lib;
  }
}

TEST_F(Startup, StopsWithStatusZeroOnSigtermAndSigint) {
  // The fixture starts the agent afresh for each signal, so each one is tested on its own run.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    ASSERT_TRUE(startAgent());
    agent().signal(sig);
    // An empty result after 10 s means the agent did not end on the signal.
    auto st = agent().wait(std::chrono::seconds(10));
    ASSERT_TRUE(st);
    EXPECT_EQ(st->describe(), "exit 0");
    // The port is free again for the next start.
  }
}

}  // namespace
}  // namespace e2e
