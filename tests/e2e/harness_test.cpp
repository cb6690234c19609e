// Checks of the harness itself, so that a failing agent test can be trusted
// to point at the agent.
#include "e2e/harness.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/upstream.h"

namespace e2e {
namespace {

using support::readFile;

// Adds nothing; it groups the checks of the harness under one name.
class Harness : public AgentTest {};

TEST_F(Harness, SandboxGivesPrivateEmptyHostPaths) {
  // Each fixed host path must start empty and accept writes.
  for (const char* dir :
       {"/var/lib/zentrop-agent", "/etc/zentrop-agent", "/etc/systemd/system", "/etc/frp"}) {
    SCOPED_TRACE(dir);
    EXPECT_TRUE(std::filesystem::is_empty(dir));
    std::ofstream(std::string(dir) + "/probe") << "x";
  }
  // Nothing else listens: the agent's and nginx's fixed ports are free.
  support::Connection c;
  // A failed open means nothing accepts on the agent's port 7700 or on nginx's port 80.
  EXPECT_FALSE(c.open(7700));
  EXPECT_FALSE(c.open(80));
}

TEST_F(Harness, StandInsRecordArgumentsAndAnswerFromTheScript) {
  // Fallback for unmatched calls: prints "other" and exits 3. The cases show that rules marked
  // true match by leading words, while false ones need the exact arguments.
  tools().define("systemctl",
                 {{{"is-active", "frps"}, false, "active\n", "", 0, ""},
                  {{"start"}, true, "", "Failed to start.\n", 5, ""},
                  {{"it's", "odd"}, false, "quoted\n", "", 0, ""}},
                 support::anyCall("other\n", 3));
  std::string bin = tools().binDir() + "/systemctl";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {{"is-active", "frps"}, 0, "active\n", ""},
      {{"is-active", "frps", "--quiet"}, 3, "other\n", ""},  // exact match only
      {{"start", "frps.service"}, 5, "", "Failed to start.\n"},
      {{"started"}, 3, "other\n", ""},  // a prefix is whole words
      {{"it's", "odd"}, 0, "quoted\n", ""},
      {{}, 3, "other\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(support::joinArgs(c.args));
    std::vector<std::string> argv = {bin};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto f = support::runToEnd(argv, {});
    EXPECT_EQ(f.status.code, c.code);
    EXPECT_EQ(f.out, c.out);
    EXPECT_EQ(f.err, c.err);
  }
  // journalctl was not defined in this test but is still recorded, with "a b" kept as one
  // argument.
  support::runToEnd({tools().binDir() + "/journalctl", "-u", "frps", "a b"}, {});

  auto calls = tools().calls("systemctl");
  // calls() returns only the arguments, while allCalls() puts the program name first.
  ASSERT_EQ(calls.size(), std::size(cases));
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i], cases[i].args);
  }
  auto all = tools().allCalls();
  ASSERT_EQ(all.size(), std::size(cases) + 1);
  EXPECT_EQ(all.back(), (std::vector<std::string>{"journalctl", "-u", "frps", "a b"}));
  tools().clearCalls();
  EXPECT_TRUE(tools().calls("systemctl").empty());
}

TEST_F(Harness, StandInRunsItsShellStepBeforeAnswering) {
  std::string flag = tmp().sub("flag");
  // No rules, only a fallback that runs a touch of the flag file before exiting with 1.
  tools().define("pkill", {}, {{}, true, "", "", 1, "touch '" + flag + "'"});
  auto f = support::runToEnd({tools().binDir() + "/pkill", "-x", "frps"}, {});
  EXPECT_EQ(f.status.code, 1);
  EXPECT_TRUE(support::fileExists(flag));
}

// The uid of master's worker process, read from /proc once the worker has
// dropped its privileges (it forks as root first); -1 when none does in time.
int workerUid(pid_t master) {
  // Up to 200 rounds 10 ms apart, about 2 s.
  for (int attempt = 0; attempt < 200; ++attempt) {
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      std::string status = readFile(e.path().string() + "/status");
      // The trailing newline keeps master 12 from matching a PPid of 123.
      if (status.find("PPid:\t" + std::to_string(master) + "\n") == std::string::npos) {
        continue;
      }
      size_t uid = status.find("Uid:\t");
      // The 5 skips "Uid:\t", so atoi reads the first (real) uid.
      int value = uid == std::string::npos ? -1 : std::atoi(status.c_str() + uid + 5);
      // Uid 0 means the worker has not dropped privileges yet, so the search keeps going.
      if (value != 0) {
        return value;
      }
    }
    usleep(10000);
  }
  return -1;
}

TEST_F(Harness, PrivateNginxProxiesToTheUpstreamWithWorkersAsWwwData) {
  support::EchoUpstream upstream;
  ASSERT_TRUE(startNginx());
  EXPECT_EQ(workerUid(nginx().masterPid()), 33);

  std::string conf =
      "server {\n    listen 127.0.0.1:80;\n    server_name echo.test;\n"
      "    location / {\n        proxy_pass http://127.0.0.1:" +
      std::to_string(upstream.port()) + ";\n        proxy_set_header Host $host;\n    }\n}\n";
  ASSERT_TRUE(support::writeFile(nginx().confDir() + "/echo.conf", conf));
  auto t = nginx().run({"-t"});
  ASSERT_EQ(t.status.code, 0) << t.out;
  pid_t master = nginx().masterPid();
  ASSERT_EQ(nginx().run({"-s", "reload"}).status.code, 0);
  // A reload keeps the same master process.
  EXPECT_EQ(nginx().masterPid(), master);

  // A reload takes effect once new workers run; poll for the new server.
  support::HttpResponse r;
  // Up to 200 tries 20 ms apart, about 4 s, for the new workers to answer.
  for (int i = 0; i < 200; ++i) {
    r = support::httpRequest(80, {"GET", "/x", {{"Host", "echo.test"}}, ""});
    if (r.status == 200) {
      break;
    }
    usleep(20000);
  }
  ASSERT_EQ(r.status, 200) << r.error;
  // The upstream echoes the Host it received, proving proxy_set_header passed it through.
  EXPECT_EQ(r.body, "echo.test");

  // -T names every loaded file, as directory detection needs.
  auto dump = nginx().run({"-T"});
  EXPECT_NE(dump.out.find("# configuration file " + nginx().confDir() + "/echo.conf:"),
            std::string::npos);
  EXPECT_NE(nginx().run({"-v"}).out.find("nginx version: "), std::string::npos);

  nginx().stop();
  // stop() has to leave no pid file behind.
  EXPECT_FALSE(support::fileExists(nginx().dir() + "/nginx.pid"));
}

TEST_F(Harness, HidingNginxLeavesTheRestOfSbin) {
  // Without a system nginx the test would prove nothing.
  ASSERT_TRUE(support::fileExists("/usr/sbin/nginx"));
  ASSERT_EQ(hideSystemNginx(), "");
  EXPECT_FALSE(support::fileExists("/usr/sbin/nginx"));
  EXPECT_FALSE(support::fileExists("/sbin/nginx"));
  // ip still runs through its symlink into the read-only real directory.
  auto ip = support::runToEnd({"/usr/sbin/ip", "link", "show", "lo"}, {});
  EXPECT_EQ(ip.status.code, 0) << ip.err;
}

}  // namespace
}  // namespace e2e
