// The status report of the running agent, byte for byte: on a host with real
// nginx and no frps at all, and on a host without nginx where the stand-in
// service manager and journal report a running frps.
#include <nlohmann/json.hpp>
#include <regex>

#include "e2e/harness.h"
#include "support/upstream.h"

namespace e2e {
namespace {

using Json = nlohmann::ordered_json;

const std::string kHint = "curl -H 'Host: 你的域名' http://127.0.0.1:8080 可测试 frps vhost 是否通";
const std::regex kRFC3339Z(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)");

std::vector<std::string> callLines(const support::StandIns& tools) {
  std::vector<std::string> out;
  for (const auto& c : tools.allCalls()) {
    out.push_back(support::joinArgs(c));
  }
  return out;
}

// The outside calls of one report, in the order the report makes them.
const std::vector<std::string> kReportCalls = {
    "systemctl is-active --quiet frps",
    "systemctl show frps -p ExecStart --value",
    "systemctl is-enabled --quiet frps",
    "journalctl -u frps -n 20 -o short-iso --no-pager",
};

// The reply's "checked_at" (checked for its form) and the body expected
// with it.
std::string withCheckedAt(const HttpResponse& r, Json expected) {
  Json got = Json::parse(r.body, nullptr, false);
  EXPECT_TRUE(got.is_object()) << r.status << " " << r.body << r.error;
  std::string at = got.is_object() ? got.value("checked_at", "") : "";
  EXPECT_TRUE(std::regex_match(at, kRFC3339Z)) << r.body;
  expected["checked_at"] = at;
  return expected.dump() + "\n";
}

class StatusE2E : public AgentTest {};

TEST_F(StatusE2E, HostWithNginxAndNoFrps) {
  ASSERT_TRUE(startNginx());
  support::EchoUpstream vhost(8080);
  // What systemd says about a unit that does not exist.
  tools().define("systemctl",
                 {{{"is-active", "--quiet", "frps"}, false, "", "", 3, ""},
                  {{"is-enabled", "--quiet", "frps"},
                   false,
                   "",
                   "Failed to get unit file state for frps.service: No such file or directory\n",
                   1,
                   ""},
                  {{"show", "frps", "-p", "ExecStart", "--value"}, false, "\n", "", 0, ""}});
  const std::string frps = tmp().sub("bin/frps");  // never installed
  AgentOptions o = agentOptions();
  o.args = {"-nginx-conf-dir", nginx().confDir(), "-frps-bin", frps};
  ASSERT_TRUE(startAgent(o));

  auto r = agent().get("/api/v1/status");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string version = Json::parse(r.body, nullptr, false).value("nginx_version", "");
  EXPECT_NE(version, "");
  Json expected = {
      {"agent_version", "0.15.0"},
      {"checked_at", ""},
      {"dashboard_addr", ""},
      {"frps_active", false},
      {"frps_binary", frps},
      {"frps_config_path", "/etc/frp/frps.toml"},
      {"frps_enabled", false},
      {"frps_log_tail", ""},
      {"frps_unit_exec", ""},
      {"frps_version", ""},
      {"frps_vhost_hint", kHint},
      {"https_proxy_configured", false},
      {"https_proxy_port", 0},
      {"listen_addr", "127.0.0.1:7700"},
      {"listen_scope", "loopback"},
      {"nginx_binary", nginx().wrapper()},
      {"nginx_conf_dir", nginx().confDir()},
      {"nginx_error", ""},
      {"nginx_missing", false},
      {"nginx_ok", true},
      {"nginx_path", nginx().wrapper()},
      {"nginx_running", true},
      {"nginx_version", version},
      {"ports", {{"443", false}, {"7000", false}, {"80", false}, {"8080", true}}},
      {"remote_access_enabled", false},
      {"routes", nullptr},  // the managed directory holds no route file
      {"service", "zentrop-agent"},
      {"transport_security", "loopback"},
  };
  EXPECT_EQ(r.body, withCheckedAt(r, expected));
  EXPECT_EQ(callLines(tools()), kReportCalls);

  // Route files are listed by domain in byte order; shared files are not
  // routes.
  for (const char* name :
       {"zentrop-b.test.conf", "zentrop-a.test.conf", "zentropagent-limits.conf"}) {
    ASSERT_TRUE(support::writeFile(nginx().confDir() + "/" + name,
                                   "# Managed by zentrop-agent. Do not edit.\n"));
  }
  r = agent().get("/api/v1/status");
  EXPECT_EQ(Json::parse(r.body, nullptr, false)["routes"], (Json{"a.test", "b.test"})) << r.body;
}

TEST_F(StatusE2E, RunningFrpsWithJournalDashboardAndHTTPSFrontOnAHostWithoutNginx) {
  ASSERT_EQ(hideSystemNginx(), "");
  support::EchoUpstream bindPort(7000);
  const std::string frps = tmp().sub("bin/frps");
  ASSERT_TRUE(support::makeDirs(tmp().sub("bin")));
  ASSERT_TRUE(support::writeFile(
      frps, "#!/bin/sh\n[ \"$1\" = --version ] && printf '0.71.0\\n\\n'\n", 0755));
  ASSERT_TRUE(support::writeFile("/etc/frp/frps.toml",
                                 "bindPort = 7000\n"
                                 "# webServer.port = 1\n"
                                 "webServer.addr = \"0.0.0.0\"\n"
                                 "  webServer.port=7500\n"));
  ASSERT_TRUE(
      support::writeFile("/var/lib/zentrop-agent/https_transport.json", "{\"port\":7443}", 0640));

  const std::string execStart =
      "{ path=" + frps + " ; argv[]=" + frps +
      " -c /etc/frp/frps.toml ; ignore_errors=no ; start_time=[n/a] ; stop_time=[n/a] ; pid=0 ; "
      "code=(null) ; status=0/0 }";
  // systemctl answers 0 to the rest: active and enabled.
  tools().define(
      "systemctl",
      {{{"show", "frps", "-p", "ExecStart", "--value"}, false, execStart + "\n\n", "", 0, ""}});
  tools().define("journalctl",
                 {{{"-u", "frps", "-n", "20", "-o", "short-iso", "--no-pager"},
                   false,
                   "2025-03-14T09:30:15+0800 vps frps[812]: start frps success\n"
                   "2025-03-14T09:30:16+0800 vps frps[812]: [I] frps tcp listen on 0.0.0.0:7000\n"
                   "2025-03-14T09:31:02+0800 vps frps[812]: [I] [web] http proxy success\n",
                   "",
                   0,
                   ""}});
  AgentOptions o = agentOptions();
  o.args = {"-listen", "0.0.0.0:7700", "-allow-remote", "-frps-bin", frps};
  ASSERT_TRUE(startAgent(o));

  auto r = agent().get("/api/v1/status");
  ASSERT_EQ(r.status, 200) << r.body;
  Json expected = {
      {"agent_version", "0.15.0"},
      {"checked_at", ""},
      {"dashboard_addr", "http://127.0.0.1:7500"},
      {"frps_active", true},
      {"frps_binary", frps},
      {"frps_config_path", "/etc/frp/frps.toml"},
      {"frps_enabled", true},
      {"frps_log_tail",
       "2025-03-14 09:31:02 frps[812]: [I] [web] http proxy success\n"
       "2025-03-14 09:30:16 frps[812]: [I] frps tcp listen on 0.0.0.0:7000\n"
       "2025-03-14 09:30:15 frps[812]: start frps success"},
      {"frps_unit_exec", execStart},
      {"frps_version", "0.71.0"},
      {"frps_vhost_hint", kHint},
      {"https_proxy_configured", true},
      {"https_proxy_port", 7443},
      {"listen_addr", "0.0.0.0:7700"},
      {"listen_scope", "public"},
      {"nginx_binary", "nginx"},
      {"nginx_conf_dir", ""},
      {"nginx_error", "未找到 nginx 可执行文件（已尝试配置值、常见安装路径与运行中进程）"},
      {"nginx_missing", true},
      {"nginx_ok", false},
      {"nginx_path", ""},
      {"nginx_running", false},
      {"nginx_version", ""},
      {"ports", {{"443", false}, {"7000", true}, {"80", false}, {"8080", false}}},
      {"remote_access_enabled", true},
      {"routes", Json::array()},  // no managed directory known
      {"service", "zentrop-agent"},
      {"transport_security", "plaintext-http"},
  };
  EXPECT_EQ(r.body, withCheckedAt(r, expected));
  EXPECT_EQ(callLines(tools()), kReportCalls);
}

}  // namespace
}  // namespace e2e
