// A change of nginx's files cut short by a kill (as by a power cut), put
// back before nginx starts: the recover-only mode that the boot runs ahead
// of nginx, and the agent's own start, which then starts an nginx that was
// meant to run and is down.
#include <glob.h>
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace e2e {
namespace {

using support::readFile;

const std::string kStateDir = "/var/lib/zentrop-agent";
const std::vector<std::string> kStartNginx = {"start", "--no-block", "nginx.service"};

class Recovery : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    ASSERT_TRUE(startNginx());
    ASSERT_TRUE(startAgent(options()));
    HttpResponse r = agent().request("PUT", "/api/v1/routes",
                                     R"({"domain":"rec.example","upstream":"127.0.0.1:8081"})");
    ASSERT_EQ(r.status, 200) << r.body;
    before_ = readFile(routeFile());
  }

  AgentOptions options() {
    AgentOptions o = agentOptions();
    o.args = {"-nginx-conf-dir", nginx().confDir()};
    return o;
  }
  // The recover-only run: no token, as the boot's unit may have none.
  support::Finished recoverOnly() {
    AgentOptions o = options();
    o.token = std::nullopt;
    o.args.push_back("-recover-only");
    return runAgent(o);
  }
  std::string routeFile() { return nginx().confDir() + "/zentrop-rec.example.conf"; }

  // A PUT of rec.example killed once its new file is written, in the nginx
  // test that follows (the master stopped first, so that nginx's own test is
  // the step cut): the journal stays behind, the new file on disk, nginx
  // down.
  void killMidChange() {
    nginx().stop();
    const std::string armed = nginx().path("kill-armed");
    ASSERT_TRUE(support::writeFile(armed, ""));
    nginx().setBeforeRun(
        "case \"$1\" in -t|-T) ;; *) exit 0 ;; esac\n"
        "grep -qF 'client_max_body_size 7m;' '" +
        routeFile() + "' || exit 0\nrm '" + armed + "' 2>/dev/null || exit 0\nkill -KILL " +
        std::to_string(agent().pid()) + "\nexit 0\n");
    HttpResponse r = agent().request(
        "PUT", "/api/v1/routes",
        R"({"domain":"rec.example","upstream":"127.0.0.1:8081","client_max_body_size":"7m"})");
    auto ended = agent().wait(std::chrono::seconds(5));
    ASSERT_TRUE(ended && ended->signal == SIGKILL)
        << "not killed mid-change; it answered " << r.status << " " << r.body;
    nginx().setBeforeRun("exit 0\n");
    ASSERT_NE(readFile(routeFile()), before_);
    ASSERT_TRUE(journalLeft());
  }
  static bool journalLeft() {
    glob_t g{};
    const bool found = ::glob((kStateDir + "/*journal*").c_str(), 0, nullptr, &g) == 0;
    ::globfree(&g);
    return found;
  }

  std::string before_;
};

TEST_F(Recovery, RecoverOnlyPutsTheChangeBackAndExits) {
  ASSERT_NO_FATAL_FAILURE(killMidChange());
  tools().clearCalls();
  support::Finished f = recoverOnly();
  EXPECT_FALSE(f.timedOut) << "the recover-only run did not end (did it serve?)";
  EXPECT_EQ(f.status.code, 0) << f.status.describe() << ": " << f.err;
  EXPECT_EQ(readFile(routeFile()), before_);
  EXPECT_FALSE(journalLeft());
  // nginx starts after it at boot: it neither starts nginx nor asks to.
  EXPECT_FALSE(nginx().masterAlive());
  EXPECT_TRUE(tools().calls("systemctl").empty());
  auto tested = nginx().run({"-t"});
  EXPECT_EQ(tested.status.code, 0) << tested.out;

  f = recoverOnly();
  EXPECT_EQ(f.status.code, 0) << "nothing left to put back: " << f.err;
}

TEST_F(Recovery, RecoverOnlyLeavesARunningAgentAloneAndNamesAFailure) {
  // A running agent puts back its own changes: the mode must not take the
  // files of one in flight.
  support::Finished f = recoverOnly();
  EXPECT_EQ(f.status.code, 0) << f.err;
  EXPECT_NE(f.err.find("正在运行"), std::string::npos) << f.err;

  agent().stop();
  const std::string journal = kStateDir + "/nginx-change.journal";
  ASSERT_TRUE(support::makeDirs(journal));
  f = recoverOnly();
  EXPECT_NE(f.status.code, 0) << f.err;
  EXPECT_NE(f.err.find(journal), std::string::npos) << f.err;
}

// At its own start the agent puts the change back and, when nginx is down
// but enabled, asks systemd to start it (without waiting: nginx's start at
// 10,000 routes outlasts the agent's start-up budget).
TEST_F(Recovery, AgentStartStartsNginxThatShouldRun) {
  struct Case {
    const char* label;
    int enabled;  // exit status of systemctl is-enabled
    bool started;
  } cases[] = {
      {"enabled", 0, true},
      {"disabled", 1, false},
  };
  for (const Case& c : cases) {
    if (!agent().running()) {
      ASSERT_TRUE(startAgent(options())) << c.label;
    }
    ASSERT_NO_FATAL_FAILURE(killMidChange()) << c.label;
    tools().define("systemctl",
                   {{{"is-active", "--quiet", "nginx.service"}, false, "inactive\n", "", 3, ""},
                    {{"is-enabled", "--quiet", "nginx.service"}, false, "", "", c.enabled, ""}});
    tools().clearCalls();
    ASSERT_TRUE(startAgent(options())) << c.label;
    EXPECT_EQ(readFile(routeFile()), before_) << c.label;
    EXPECT_FALSE(journalLeft()) << c.label;
    const auto calls = tools().calls("systemctl");
    EXPECT_EQ(std::ranges::count(calls, kStartNginx), c.started ? 1 : 0)
        << c.label << ": " << ::testing::PrintToString(calls);
  }
}

}  // namespace
}  // namespace e2e
