#include "agent/host/status.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "agent/app.h"
#include "base/json.h"
#include "support/standins.h"
#include "support/temp_dir.h"
#include "support/temp_server.h"

namespace agent {
namespace {

using support::StandIns;
using support::TempDir;
using support::writeFile;

TEST(StatusJournal, FormatLine) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"2025-03-14T09:30:15+0800 vps frps[812]: start frps success",
       "2025-03-14 09:30:15 frps[812]: start frps success"},
      {"2025-03-14T09:30:15+08:00 vps frps[812]: a  b", "2025-03-14 09:30:15 frps[812]: a  b"},
      {"2025-03-14T01:30:15Z host\tsystemd[1]: Started frps.",
       "2025-03-14 01:30:15 systemd[1]: Started frps."},
      {"2025-03-14T09:30:15-0500 vps \xe4\xbd\xa0\xff", "2025-03-14 09:30:15 \xe4\xbd\xa0\xff"},
      {"2025-03-14T09:30:15+0800 vps ", "2025-03-14 09:30:15 "},
      {"-- No entries --", "-- No entries --"},
      {"2025-03-14T09:30:15 vps frps: no zone", "2025-03-14T09:30:15 vps frps: no zone"},
      {"2025-03-14T09:30:15+0800 vps", "2025-03-14T09:30:15+0800 vps"},
      {"Mar 14 09:30:15 vps frps[812]: short form", "Mar 14 09:30:15 vps frps[812]: short form"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatJournalLine(c.in), c.want) << c.in;
  }
}

TEST(StatusJournal, TailNewestFirst) {
  EXPECT_EQ(formatJournalTail("2025-03-14T09:30:01+0800 vps frps[1]: one\n"
                              "-- Boot abc --\n"
                              "2025-03-14T09:30:03+0800 vps frps[1]: three\n\n\n"),
            "2025-03-14 09:30:03 frps[1]: three\n-- Boot abc --\n2025-03-14 09:30:01 frps[1]: one");
}

TEST(StatusJournal, RunsJournalctl) {
  TempDir tmp;
  StandIns tools(tmp / "tools", StandIns::serviceTools());
  struct Case {
    const char* label;
    int lines;
    std::string answer;
    std::string want;
    std::vector<std::string> calls;
  } cases[] = {
      {"three lines",
       20,
       "printf '2025-03-14T09:30:01+0800 vps frps[1]: a\\n2025-03-14T09:30:02+0800 vps frps[1]: "
       "b\\n'",
       "2025-03-14 09:30:02 frps[1]: b\n2025-03-14 09:30:01 frps[1]: a",
       {"journalctl -u frps -n 20 -o short-iso --no-pager"}},
      {"failure",
       20,
       "echo 'No journal files were found.'; exit 1",
       "",
       {"journalctl -u frps -n 20 -o short-iso --no-pager"}},
      {"blank output",
       5,
       "printf ' \\n\\n'",
       "",
       {"journalctl -u frps -n 5 -o short-iso --no-pager"}},
      {"no lines asked", 0, "echo x", "", {}},
  };
  for (const auto& c : cases) {
    tools.answer({{"journalctl -u frps -n " + std::to_string(c.lines) + " -o short-iso --no-pager",
                   c.answer}});
    tools.clearCalls();
    EXPECT_EQ(journalTailDesc(base::systemRunner(), "frps", c.lines), c.want) << c.label;
    EXPECT_EQ(tools.callLines(), c.calls) << c.label;
  }
}

TEST(StatusDashboard, FromConfig) {
  struct Case {
    const char* label;
    const char* config;
    const char* want;
  } cases[] = {
      {"any address", "bindPort = 7000\nwebServer.addr = \"0.0.0.0\"\nwebServer.port = 7500\n",
       "http://127.0.0.1:7500"},
      {"no blanks", "webServer.addr=\"0.0.0.0\"\nwebServer.port=7500", "http://127.0.0.1:7500"},
      {"ipv6 any", "webServer.addr = \"::\"\nwebServer.port = 7500", "http://127.0.0.1:7500"},
      {"ipv6 without brackets", "webServer.addr = \"::1\"\nwebServer.port = 7500",
       "http://::1:7500"},
      {"port zero", "webServer.addr = \"0.0.0.0\"\nwebServer.port = 0", ""},
      {"no port", "webServer.addr = \"127.0.0.1\"\n", ""},
      {"no addr", "webServer.port = 7500\n", ""},
      {"later lines win, indented",
       "webServer.addr = \"10.0.0.1\"\n  webServer.addr = '\"192.168.1.2\"'\r\n"
       "webServer.port = 1\nwebServer.port = 7501\n",
       "http://'\"192.168.1.2\"':7501"},
      {"only one = removed", "webServer.addr == \"a\"\nwebServer.port = 2", "http://= \"a:2"},
      {"comments ignored", "# webServer.addr = \"1.1.1.1\"\nwebServer.port = 7500", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dashboardAddrFromConfig(c.config), c.want) << c.label;
  }
  TempDir tmp;
  writeFile(tmp / "frps.toml", "webServer.addr = \"127.0.0.1\"\nwebServer.port = 7500\n");
  EXPECT_EQ(dashboardAddr(tmp / "frps.toml"), "http://127.0.0.1:7500");
  EXPECT_EQ(dashboardAddr(tmp / "absent.toml"), "");
}

TEST(StatusProbes, PortListening) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  EXPECT_FALSE(portListening(port));  // bound, not listening
  ASSERT_EQ(::listen(fd, 1), 0);
  EXPECT_TRUE(portListening(port));
  ::close(fd);
  EXPECT_FALSE(portListening(port));
}

TEST(StatusProbes, FrpsVersion) {
  TempDir tmp;
  writeFile(tmp / "ok", "#!/bin/sh\n[ \"$*\" = --version ] && echo 0.71.0 && echo warn >&2\n",
            0755);
  writeFile(tmp / "fails", "#!/bin/sh\necho 0.71.0; exit 2\n", 0755);
  EXPECT_EQ(frpsVersion(base::systemRunner(), tmp / "ok"), "0.71.0\nwarn\n");
  EXPECT_EQ(frpsVersion(base::systemRunner(), tmp / "fails"), "");
  EXPECT_EQ(frpsVersion(base::systemRunner(), tmp / "absent"), "");
}

class StatusReport : public ::testing::Test {
 protected:
  std::unique_ptr<App> makeServer(const std::string& listen, bool allowRemote,
                                  const std::string& confDir = "") {
    auto s = support::tempServerSettings(tmp_.path());
    s.cfg.NginxConfDir = confDir;
    s.cfg.ListenAddr = listen;
    s.cfg.AllowRemote = allowRemote;
    s.cfg.NginxBinary = tmp_ / "no-nginx";
    s.cfg.FrpsConfigPath = tmp_ / "etc/frps.toml";
    s.paths.NginxInstallPaths = {tmp_ / "no-nginx"};
    s.paths.NginxFixedDirs = {};
    return support::createTempServer(s);
  }
  static base::Json report(App& s) {
    api::Reply r = s.host().status({});
    EXPECT_EQ(r.status, 200);
    auto j = base::parseFirstValue(r.body);
    EXPECT_TRUE(j) << r.body;
    return j.value_or(base::Json());
  }

  TempDir tmp_;
  StandIns tools_{tmp_ / "tools", StandIns::serviceTools()};
};

TEST_F(StatusReport, NoFrpsAtAll) {
  tools_.answer({{"systemctl is-active --quiet frps", "echo inactive; exit 3"},
                 {"systemctl show frps -p ExecStart --value", "echo; exit 0"},
                 {"systemctl is-enabled --quiet frps", "exit 1"},
                 {"journalctl -u frps -n 20 -o short-iso --no-pager", "echo '-- No entries --'"}});
  auto s = makeServer("127.0.0.1:7700", false);
  base::Json j = report(*s);

  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) {
    keys.push_back(k);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "agent_version",         "checked_at",      "dashboard_addr",
                      "frps_active",           "frps_binary",     "frps_config_path",
                      "frps_enabled",          "frps_log_tail",   "frps_unit_exec",
                      "frps_version",          "frps_vhost_hint", "https_proxy_configured",
                      "https_proxy_port",      "listen_addr",     "listen_scope",
                      "nginx_binary",          "nginx_conf_dir",  "nginx_error",
                      "nginx_missing",         "nginx_ok",        "nginx_path",
                      "nginx_running",         "nginx_version",   "ports",
                      "remote_access_enabled", "routes",          "service",
                      "transport_security"}));
  EXPECT_EQ(j["service"], "zentrop-agent");
  EXPECT_EQ(j["agent_version"], "0.15.0");
  EXPECT_EQ(j["listen_addr"], "127.0.0.1:7700");
  EXPECT_EQ(j["listen_scope"], "loopback");
  EXPECT_EQ(j["transport_security"], "loopback");
  EXPECT_EQ(j["remote_access_enabled"], false);
  EXPECT_EQ(j["https_proxy_configured"], false);
  EXPECT_EQ(j["https_proxy_port"], 0);
  EXPECT_EQ(j["nginx_binary"], tmp_ / "no-nginx");
  EXPECT_EQ(j["frps_binary"], tmp_ / "bin/frps");
  EXPECT_EQ(j["frps_config_path"], tmp_ / "etc/frps.toml");
  EXPECT_EQ(j["frps_active"], false);
  EXPECT_EQ(j["frps_enabled"], false);
  EXPECT_EQ(j["frps_unit_exec"], "");
  EXPECT_EQ(j["frps_version"], "");
  EXPECT_EQ(j["frps_log_tail"], "-- No entries --");
  EXPECT_EQ(j["dashboard_addr"], "");
  EXPECT_EQ(j["frps_vhost_hint"],
            "curl -H 'Host: 你的域名' http://127.0.0.1:8080 可测试 frps vhost 是否通");
  std::vector<std::string> portKeys;
  for (const auto& [k, v] : j["ports"].items()) {
    portKeys.push_back(k);
    EXPECT_TRUE(v.is_boolean()) << k;
  }
  EXPECT_EQ(portKeys, (std::vector<std::string>{"443", "7000", "80", "8080"}));
  for (const char* k : {"nginx_ok", "nginx_missing", "nginx_running"}) {
    EXPECT_TRUE(j[k].is_boolean()) << k;
  }
  for (const char* k : {"nginx_path", "nginx_version", "nginx_error", "nginx_conf_dir"}) {
    EXPECT_TRUE(j[k].is_string()) << k;
  }
  EXPECT_TRUE(j["routes"].is_null() || j["routes"].is_array());
  std::string at = j["checked_at"].get<std::string>();
  EXPECT_EQ(at.size(), 20u);
  EXPECT_EQ(at.back(), 'Z');
  EXPECT_EQ(tools_.callLines(), (std::vector<std::string>{
                                    "systemctl is-active --quiet frps",
                                    "systemctl show frps -p ExecStart --value",
                                    "systemctl is-enabled --quiet frps",
                                    "journalctl -u frps -n 20 -o short-iso --no-pager",
                                }));
}

TEST_F(StatusReport, RunningFrps) {
  tools_.defineAt(tmp_ / "bin/frps");
  tools_.answer({{"systemctl is-active --quiet frps", "exit 0"},
                 {"systemctl show frps -p ExecStart --value",
                  "echo '  { path=/usr/local/bin/frps ; argv[]=/usr/local/bin/frps -c "
                  "/etc/frp/frps.toml }  '"},
                 {"systemctl is-enabled --quiet frps", "exit 0"},
                 {"frps --version", "echo ' 0.71.0 '"},
                 {"journalctl -u frps -n 20 -o short-iso --no-pager",
                  "printf '%s\\n' '2025-03-14T09:30:01+0800 vps frps[812]: one' "
                  "'2025-03-14T09:30:02+0800 vps frps[812]: two' "
                  "'2025-03-14T09:30:03+0800 vps frps[812]: three'"}});
  writeFile(tmp_ / "etc/frps.toml",
            "bindPort = 7000\nwebServer.addr = \"0.0.0.0\"\nwebServer.port = 7500\n");
  auto s = makeServer("0.0.0.0:7700", true);
  base::Json j = report(*s);

  EXPECT_EQ(j["listen_addr"], "0.0.0.0:7700");
  EXPECT_EQ(j["listen_scope"], "public");
  EXPECT_EQ(j["transport_security"], "plaintext-http");
  EXPECT_EQ(j["remote_access_enabled"], true);
  EXPECT_EQ(j["frps_active"], true);
  EXPECT_EQ(j["frps_enabled"], true);
  EXPECT_EQ(j["frps_unit_exec"],
            "{ path=/usr/local/bin/frps ; argv[]=/usr/local/bin/frps -c /etc/frp/frps.toml }");
  EXPECT_EQ(j["frps_version"], "0.71.0");
  EXPECT_EQ(j["frps_log_tail"],
            "2025-03-14 09:30:03 frps[812]: three\n"
            "2025-03-14 09:30:02 frps[812]: two\n"
            "2025-03-14 09:30:01 frps[812]: one");
  EXPECT_EQ(j["dashboard_addr"], "http://127.0.0.1:7500");
  EXPECT_EQ(tools_.callLines(), (std::vector<std::string>{
                                    "systemctl is-active --quiet frps",
                                    "systemctl show frps -p ExecStart --value",
                                    "systemctl is-enabled --quiet frps",
                                    "frps --version",
                                    "journalctl -u frps -n 20 -o short-iso --no-pager",
                                }));
}

// While changes of nginx's files are refused, the report says why and since
// when; otherwise the key is not there.
TEST_F(StatusReport, NginxChangeWhileChangesAreRefused) {
  auto s = makeServer("127.0.0.1:7700", false);
  EXPECT_FALSE(report(*s).contains("nginx_change"));
  const std::string journal = s->nginx().journalPath();
  ASSERT_TRUE(writeFile(journal, "A 12\n/etc/x.conf\n", 0600));
  ASSERT_FALSE(s->nginx().recoverInterruptedChange());
  base::Json held = report(*s)["nginx_change"];
  EXPECT_EQ(held["state"], "journal_unreadable") << held.dump();
  EXPECT_NE(held["error"].get<std::string>().find(journal), std::string::npos) << held.dump();
  EXPECT_EQ(held["since"].get<std::string>().size(), 20u) << held.dump();
  ASSERT_EQ(::unlink(journal.c_str()), 0);
  ASSERT_TRUE(s->nginx().recoverInterruptedChange());
  EXPECT_FALSE(report(*s).contains("nginx_change"));
}

TEST_F(StatusReport, Routes) {
  const std::string empty = tmp_ / "conf-empty";
  const std::string two = tmp_ / "conf-two";
  writeFile(two + "/zentrop-b.test.conf", "# Managed by zentrop-agent. Do not edit.\n");
  writeFile(two + "/zentrop-a.test.conf", "# Managed by zentrop-agent. Do not edit.\n");
  writeFile(two + "/zentropagent-limits.conf", "# Managed by zentrop-agent. Do not edit.\n");
  struct Case {
    std::string confDir;
    const char* want;
  } cases[] = {
      {"", "[]"},  // not yet known: unreadable
      {empty, "null"},
      {two, R"(["a.test","b.test"])"},
  };
  for (const auto& c : cases) {
    auto s = makeServer("127.0.0.1:7700", false, c.confDir);
    EXPECT_EQ(report(*s)["routes"].dump(), c.want) << c.confDir;
  }
}

}  // namespace
}  // namespace agent
