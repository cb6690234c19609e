#include "agent/host/firewall.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/app.h"
#include "support/fake_runner.h"
#include "support/temp_dir.h"

namespace agent {
namespace {

TEST(ParseUFWStatus, RuleLines) {
  // The header lines contain neither ALLOW nor the port, so only the appended rule line can make
  // the port open.
  const std::string head =
      "Status: active\n\nTo                         Action      From\n"
      "--                         ------      ----\n";
  // Each label names the rule its case pins. "later status wins" shows that the last Status line
  // decides active, while a matching rule still sets open even when ufw is inactive.
  struct Case {
    const char* label;
    std::string output;
    bool active, open;
  } cases[] = {
      {"port/tcp", head + "7443/tcp                   ALLOW       Anywhere\n", true, true},
      {"bare port", head + "7443 ALLOW Anywhere\n", true, true},
      {"v6 rule", head + "  7443/tcp (v6) ALLOW Anywhere (v6)\n", true, true},
      {"allow in", head + "7443/tcp ALLOW IN Anywhere\n", true, true},
      {"longer port", head + "17443/tcp ALLOW Anywhere\n", true, false},
      {"deny", head + "7443/tcp DENY Anywhere\n", true, false},
      {"range", head + "7000:8000/tcp ALLOW Anywhere\n", true, false},
      {"port after first word", head + "Anywhere ALLOW 7443/tcp\n", true, false},
      {"lower-case allow", head + "7443/tcp allow Anywhere\n", true, false},
      {"inactive", "Status: inactive\n", false, false},
      {"status any case", "Status:  ACTIVE \n", true, false},
      {"later status wins", "Status: active\nStatus: inactive\n7443 ALLOW x\n", false, true},
      {"no status line", "7443/tcp ALLOW Anywhere\n", false, true},
      {"empty", "", false, false},
  };
  for (const auto& c : cases) {
    auto [active, open] = parseUFWStatus(c.output, 7443);
    EXPECT_EQ(active, c.active) << c.label;
    EXPECT_EQ(open, c.open) << c.label;
  }
}

// Detection and allowing through the runner seam: which programs exist and
// what they answer decides the tool, and only ufw and firewalld are changed.
TEST(FirewallThroughRunner, DetectAndAllow) {
  // This output allows 7443, which detection checks; the allow step below uses 8443, so it must
  // add a rule.
  const std::string ufwActive =
      "Status: active\n\nTo Action From\n-- ------ ----\n7443/tcp ALLOW Anywhere\n";
  struct Case {
    const char* label;
    std::set<std::string> installed;
    // Answers are keyed by exact command line. Detection runs the path lookPath returns (here
    // /usr/bin/...), while allowFirewallPort runs the tools by bare name, so both spellings
    // appear.
    std::map<std::string, support::FakeRunner::Answer> answers;
    FirewallStatus want;
    // allowFirewallPort(8443): the output, or "" with the calls that changed
    // something.
    bool allowOK;
    // Only calls containing "allow", "--add-port" or "--reload" are collected. Detection's
    // "status", "--state" and "--list-ports" calls contain none of these.
    std::vector<std::string> changes;
  } cases[] = {
      {"active ufw",
       {"ufw"},
       {{"/usr/bin/ufw status", {0, ufwActive}}, {"ufw allow 8443/tcp", {0, "Rule added\n"}}},
       {"ufw", true, true, ""},
       true,
       {"ufw allow 8443/tcp"}},
      {"inactive ufw, running firewalld",
       {"ufw", "firewall-cmd"},
       {{"/usr/bin/ufw status", {0, "Status: inactive\n"}},
        {"/usr/bin/firewall-cmd --state", {0, "running\n"}},
        {"/usr/bin/firewall-cmd --list-ports", {0, "80/tcp 7443/tcp\n"}},
        {"firewall-cmd --permanent --add-port=8443/tcp", {0, "success\n"}},
        {"firewall-cmd --reload", {0, "success\n"}}},
       {"firewalld", true, true, ""},
       true,
       {"firewall-cmd --permanent --add-port=8443/tcp", "firewall-cmd --reload"}},
      {"firewalld not running, nft present",
       {"firewall-cmd", "nft"},
       {{"/usr/bin/firewall-cmd --state", {252, "not running\n"}}},
       {"nftables", true, false, "nftables 需要手工放行，Agent 不会自动修改规则"},
       false,
       {}},
      {"nothing", {}, {}, {"none", false, false, "未检测到主机防火墙"}, false, {}},
  };
  for (const auto& c : cases) {
    support::FakeRunner runner;
    runner.installed(c.installed);
    for (const auto& [argv, a] : c.answers) {
      runner.answer(argv, a);
    }
    // Detection is checked with 7443, the port the canned ufw and firewalld answers list as open.
    FirewallStatus got = detectFirewall(runner, 7443);
    EXPECT_EQ(got.Tool, c.want.Tool) << c.label;
    EXPECT_EQ(got.Active, c.want.Active) << c.label;
    EXPECT_EQ(got.PortOpen, c.want.PortOpen) << c.label;
    EXPECT_EQ(got.Message, c.want.Message) << c.label;

    // A separate runner, so its recorded calls come only from allowFirewallPort, including that
    // function's own detection.
    support::FakeRunner allow;
    allow.installed(c.installed);
    for (const auto& [argv, a] : c.answers) {
      allow.answer(argv, a);
    }
    EXPECT_EQ(allowFirewallPort(allow, 8443).has_value(), c.allowOK) << c.label;
    std::vector<std::string> changes;
    for (const std::string& call : allow.calls()) {
      if (call.find("allow") != std::string::npos || call.find("--add-port") != std::string::npos ||
          call.find("--reload") != std::string::npos) {
        changes.push_back(call);
      }
    }
    EXPECT_EQ(changes, c.changes) << c.label;
  }
}

// Stand-in firewall tools in a private directory that is the whole PATH, each
// recording its arguments to one log.
class FirewallTest : public ::testing::Test {
 protected:
  // PATH becomes only the private bin directory, so any tool the test does not write is absent.
  // NoFirewall relies on this.
  void SetUp() override {
    std::filesystem::create_directory(dir_ + "/bin");
    if (const char* p = std::getenv("PATH")) {
      oldPath_ = p;
    }
    ::setenv("PATH", (dir_ + "/bin").c_str(), 1);
    Config cfg;
    cfg.Token = "t";
    cfg.DataDir = dir_ + "/data";
    cfg.CertsDir = dir_ + "/certs";
    HostPaths paths;
    paths.StateDir = dir_ + "/state";
    srv_ = std::move(*App::createForTest(cfg, paths));
  }
  // PATH is restored before the App is destroyed, so later tests see the original search path.
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    srv_.reset();
  }

  // A tool whose body runs after its arguments are logged; $S is a state file
  // of its own.
  void tool(const std::string& name, const std::string& body) {
    // $* joins the arguments with spaces, so a call logs as, for example, "ufw allow 9000/tcp".
    // The body runs after the line is logged, so failing tools are still recorded.
    std::string path = dir_ + "/bin/" + name;
    std::ofstream(path) << "#!/bin/sh\nS='" << dir_ << "/" << name << ".state'\nprintf '%s\\n' \""
                        << name << " $*\" >> '" << dir_ << "/calls'\n"
                        << body << "\n";
    ::chmod(path.c_str(), 0755);
  }
  // Writes the file that the tool's script reads through $S.
  void state(const std::string& name, const std::string& text) {
    std::ofstream(dir_ + "/" + name + ".state") << text;
  }
  std::string calls() {
    std::ifstream in(dir_ + "/calls");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Calls the handler directly, so routing and query decoding outside firewallStatus play no part.
  api::Reply get(const std::string& query) {
    api::Request r;
    r.method = "GET";
    r.query = query;
    return srv_->host().firewallStatus(r);
  }
  api::Reply post(const std::string& body, bool failed = false) {
    api::Request r;
    r.method = "POST";
    r.body = body;
    r.bodyFailed = failed;
    return srv_->host().firewallAllow(r);
  }

  // ufw keeping its rules in its state file; "allow" adds one.
  void statefulUFW() {
    // The status run prints "Status: inactive" on stderr, and active is still expected, so stderr
    // is not merged there. The allow run writes "Rule added (v6)" to stderr, and
    // UFWAllowAddsRuleAndReportsIt expects that line in the output.
    tool("ufw",
         "case \"$1\" in\n"
         "status) echo 'Status: active'; echo; echo 'To Action From'; /bin/cat \"$S\" 2>/dev/null;"
         " echo 'Status: inactive' >&2;;\n"
         "allow) echo \"$2 ALLOW Anywhere\" >> \"$S\"; echo 'Rule added'; echo 'Rule added (v6)' "
         ">&2;;\n"
         "*) exit 2;;\nesac");
  }
  // firewalld whose permanent ports become active on reload.
  void statefulFirewalld() {
    // Permanent ports go to $S.perm and appear in --list-ports only after --reload appends them
    // space-separated to $S. The "not running" on stderr must not change the --state answer.
    tool("firewall-cmd",
         "case \"$1\" in\n"
         "--state) echo running; echo 'not running' >&2;;\n"
         "--list-ports) /bin/cat \"$S\";;\n"
         "--permanent) echo \"${2#--add-port=}\" >> \"$S.perm\"; echo success;;\n"
         "--reload) if [ -e \"$S.perm\" ]; then /usr/bin/tr '\\n' ' ' < \"$S.perm\" >> \"$S\"; fi; "
         "echo success;;\n"
         "*) exit 2;;\nesac");
  }

  // tmp_ is declared before dir_, and members initialize in declaration order, so tmp_.path()
  // exists when dir_ is built.
  support::TempDir tmp_{"firewall_test"};
  const std::string dir_ = tmp_.path();
  std::string oldPath_;
  std::unique_ptr<App> srv_;
};

// For port 443 the rule word "8443/tcp" neither equals "443" nor begins with "443/", so the port
// is reported closed. Each GET runs exactly one ufw status.
TEST_F(FirewallTest, UFWActiveReportsRuleForPortOnly) {
  statefulUFW();
  state("ufw", "8443/tcp ALLOW Anywhere\n");
  EXPECT_EQ(get("port=8443").body, "{\"tool\":\"ufw\",\"active\":true,\"port_open\":true}\n");
  EXPECT_EQ(get("port=443").body, "{\"tool\":\"ufw\",\"active\":true,\"port_open\":false}\n");
  EXPECT_EQ(calls(), "ufw status\nufw status\n");
}

// The state allows only 7443, so port_open being true in every case shows the fallback port was
// used.
TEST_F(FirewallTest, BadOrMissingPortMeansDefault) {
  statefulUFW();
  state("ufw", "7443/tcp ALLOW Anywhere\n");
  for (const char* q : {"", "port=abc", "port=0", "port=70000", "port=", "port=%207443%20"}) {
    api::Reply r = get(q);
    EXPECT_EQ(r.status, 200) << q;
    EXPECT_NE(r.body.find("\"port_open\":true"), std::string::npos) << q;
  }
}

// The calls show detection, the change, then detection again. The output includes the stderr line
// of the allow run.
TEST_F(FirewallTest, UFWAllowAddsRuleAndReportsIt) {
  statefulUFW();
  api::Reply r = post(R"({"port": 9000})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "{\"ok\":true,\"output\":\"Rule added\\nRule added (v6)\",\"status\":"
            "{\"tool\":\"ufw\",\"active\":true,\"port_open\":true}}\n");
  EXPECT_EQ(calls(), "ufw status\nufw allow 9000/tcp\nufw status\n");
}

// nft and iptables both exist, but nft is found first. The POST detects again, which is why ufw
// status appears twice.
TEST_F(FirewallTest, InactiveUFWFallsThroughToNftables) {
  tool("ufw", "echo 'Status: inactive'");
  tool("nft", "exit 0");
  tool("iptables", "exit 0");
  EXPECT_EQ(get("port=8443").body,
            "{\"tool\":\"nftables\",\"active\":true,\"port_open\":false,\"message\":"
            "\"nftables 需要手工放行，Agent 不会自动修改规则\"}\n");
  api::Reply r = post(R"({"port": 8443})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(
      r.body,
      "{\"error\":\"当前防火墙需要手工放行，Agent 不会自动修改 nftables / iptables 规则\"}\n");
  EXPECT_EQ(calls(), "ufw status\nufw status\n") << "nft and iptables are never run";
}

// ufw prints "Status: active" but exits 1, so its output is ignored. firewall-cmd exits 252, and
// with no nft present, iptables is chosen.
TEST_F(FirewallTest, FailingStepsOnlyMoveDetectionOn) {
  tool("ufw", "echo 'Status: active'; exit 1");
  tool("firewall-cmd", "echo 'not running'; exit 252");
  tool("iptables", "exit 0");
  EXPECT_EQ(get("").body,
            "{\"tool\":\"iptables\",\"active\":true,\"port_open\":false,\"message\":"
            "\"iptables 需要手工放行，Agent 不会自动修改规则\"}\n");
  EXPECT_EQ(calls(), "ufw status\nfirewall-cmd --state\n");
}

// "8443/udp" counts as open for 8443, and 8 does not match "80/tcp". Every GET runs --state then
// --list-ports.
TEST_F(FirewallTest, FirewalldListAndAllow) {
  statefulFirewalld();
  state("firewall-cmd", "80/tcp 8443/udp\n");
  EXPECT_EQ(get("port=8443").body, "{\"tool\":\"firewalld\",\"active\":true,\"port_open\":true}\n");
  EXPECT_EQ(get("port=80").body, "{\"tool\":\"firewalld\",\"active\":true,\"port_open\":true}\n");
  EXPECT_EQ(get("port=8").body, "{\"tool\":\"firewalld\",\"active\":true,\"port_open\":false}\n");
  EXPECT_EQ(calls(),
            "firewall-cmd --state\nfirewall-cmd --list-ports\n"
            "firewall-cmd --state\nfirewall-cmd --list-ports\n"
            "firewall-cmd --state\nfirewall-cmd --list-ports\n");

  // The calls log is cleared so the next check sees only the POST's calls.
  std::filesystem::remove(dir_ + "/calls");
  api::Reply r = post(R"({"port": 9000})");
  // After the reload, the state holds "9000/tcp ", so the second detection reports the port open.
  EXPECT_EQ(r.body,
            "{\"ok\":true,\"output\":\"success\\n\\nsuccess\",\"status\":"
            "{\"tool\":\"firewalld\",\"active\":true,\"port_open\":true}}\n");
  EXPECT_EQ(calls(),
            "firewall-cmd --state\nfirewall-cmd --list-ports\n"
            "firewall-cmd --permanent --add-port=9000/tcp\nfirewall-cmd --reload\n"
            "firewall-cmd --state\nfirewall-cmd --list-ports\n");
}

// The error body is only the launcher's "exit status 1". Tool output such as "ERROR: need root" is
// left out. wantCalls shows where each sequence stops.
TEST_F(FirewallTest, FailedRunsAnswer502WithLauncherError) {
  struct Case {
    const char* label;
    std::string tool, body, wantCalls;
  } cases[] = {
      {"ufw allow fails", "ufw",
       "[ \"$1\" = status ] && { echo 'Status: active'; exit 0; }; echo 'ERROR: need root'; exit 1",
       "ufw status\nufw allow 8443/tcp\n"},
      {"firewalld add fails", "firewall-cmd",
       "[ \"$1\" = --state ] && { echo running; exit 0; }; [ \"$1\" = --list-ports ] && exit 0; "
       "echo 'Error: x'; exit 1",
       "firewall-cmd --state\nfirewall-cmd --list-ports\n"
       "firewall-cmd --permanent --add-port=8443/tcp\n"},
      {"firewalld reload fails", "firewall-cmd",
       "[ \"$1\" = --state ] && { echo running; exit 0; }; [ \"$1\" = --reload ] && exit 1; exit 0",
       "firewall-cmd --state\nfirewall-cmd --list-ports\n"
       "firewall-cmd --permanent --add-port=8443/tcp\nfirewall-cmd --reload\n"},
  };
  for (const auto& c : cases) {
    // The bin directory and calls log are rebuilt per case, so no tool from an earlier case
    // remains.
    std::filesystem::remove_all(dir_ + "/bin");
    std::filesystem::create_directory(dir_ + "/bin");
    std::filesystem::remove(dir_ + "/calls");
    tool(c.tool, c.body);
    api::Reply r = post(R"({"port": 8443})");
    EXPECT_EQ(r.status, 502) << c.label;
    EXPECT_EQ(r.body, "{\"error\":\"exit status 1\"}\n") << c.label;
    EXPECT_EQ(calls(), c.wantCalls) << c.label;
  }
}

// The bin directory is empty, so lookPath finds nothing, and both detection and allow end in the
// none case.
TEST_F(FirewallTest, NoFirewall) {
  EXPECT_EQ(get("port=22").body,
            "{\"tool\":\"none\",\"active\":false,\"port_open\":false,\"message\":"
            "\"未检测到主机防火墙\"}\n");
  api::Reply r = post(R"({"port": 22})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "{\"error\":\"未检测到可自动放行的主机防火墙（仅支持 ufw / firewalld）\"}\n");
}

// Every body is rejected before detection, so no tool runs and the calls log stays empty. A
// missing port gives the invalid-port message, while a string or fractional port fails decoding as
// invalid JSON.
TEST_F(FirewallTest, InvalidPostsRunNoTool) {
  statefulUFW();
  struct Case {
    std::string body;
    bool failed;
    std::string want;
  } cases[] = {
      {R"({"port": 0})", false, "端口无效"},
      {R"({"port": 65536})", false, "端口无效"},
      {R"({})", false, "端口无效"},
      {R"({"port": "8443"})", false, "invalid JSON"},
      {R"({"port": 84.5})", false, "invalid JSON"},
      {"", false, "invalid JSON"},
      {R"({"port": 8443})", true, "invalid JSON"},
  };
  for (const auto& c : cases) {
    api::Reply r = post(c.body, c.failed);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, "{\"error\":\"" + c.want + "\"}\n") << c.body;
  }
  EXPECT_EQ(calls(), "");
}

}  // namespace
}  // namespace agent
