// Host facilities through the running agent: firewall detection and opening a
// port with stand-in ufw, firewall-cmd and nft; the metrics reply and its
// one-second cache; the nginx log tail over a real nginx's logs.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "e2e/harness.h"

namespace e2e {
namespace {

using support::readFile;
using Json = nlohmann::ordered_json;

// Matches a UTC timestamp with whole seconds and a trailing Z. It is used with regex_match, so
// fractions of a second or an offset would fail the check.
const std::regex kRFC3339Z(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)");

Json parse(const HttpResponse& r) {
  // With exceptions turned off, a body that is not JSON parses to a discarded value rather than
  // throwing. The check below then fails, printing the status, body and error, and the test goes
  // on.
  Json j = Json::parse(r.body, nullptr, false);
  EXPECT_TRUE(j.is_object()) << r.status << " " << r.body << r.error;
  return j;
}

// ordered_json keeps members in the order the reply wrote them, so this list also checks the
// agent's field order.
std::vector<std::string> keysOf(const Json& j) {
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) {
    keys.push_back(k);
  }
  return keys;
}

// Makes the host's own copies of programs invisible on the search path inside
// this sandbox (a bind mount of /dev/null, which is no regular file), so that
// a host that has nft or iptables still looks like one without.
std::string hideHostPrograms(const std::vector<std::string>& names) {
  // A non-empty reply makes the ASSERT_EQ in SetUp fail, so nothing is mounted outside the
  // sandbox.
  if (!inSandbox()) {
    return "refusing to mount over host programs outside the sandbox";
  }
  for (const char* dir :
       {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    for (const auto& name : names) {
      std::string p = std::string(dir) + "/" + name;
      struct stat st{};
      // Names missing from a directory are skipped. Once /dev/null is bound over a name, stat
      // reports a character device, so a repeated call leaves it alone. The first failed mount
      // returns at once, and earlier mounts stay in place.
      if (stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          mount("/dev/null", p.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        return "bind /dev/null over " + p + ": " + strerror(errno);
      }
    }
  }
  return "";
}

// ---- firewall ----

class FirewallE2E : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    // Hiding happens before the agent starts. A failed ASSERT in SetUp ends the test before any
    // case runs.
    ASSERT_EQ(hideHostPrograms({"ufw", "firewall-cmd", "nft", "iptables"}), "");
    AgentOptions o = agentOptions();
    o.args = {"-nginx-conf-dir", tmp().sub("conf.d")};
    ASSERT_TRUE(startAgent(o));
  }
};

// 7443/tcp and 8443/tcp are allowed and 443/tcp is denied. A match on text alone would find "443"
// inside "7443", which the second case rules out.
const std::string kUFWListing =
    "Status: active\n"
    "\n"
    "To                         Action      From\n"
    "--                         ------      ----\n"
    "22/tcp                     ALLOW       Anywhere\n"
    "7443/tcp                   ALLOW       Anywhere\n"
    "8443/tcp                   ALLOW       Anywhere\n"
    "443/tcp                    DENY        Anywhere\n"
    "8443/tcp (v6)              ALLOW       Anywhere (v6)\n";

TEST_F(FirewallE2E, DetectionReportsTheToolThatGuardsThePort) {
  auto ufw = [&](const std::string& listing) {
    tools().define("ufw", {{{"status"}, false, listing, "", 0, ""}});
  };
  auto firewalld = [&] {
    tools().define("firewall-cmd", {{{"--state"}, false, "running\n", "", 0, ""},
                                    {{"--list-ports"}, false, "80/tcp 8443/udp\n", "", 0, ""}});
  };
  // nft stand-in: present on the path, and must never be run.
  auto nft = [&] { tools().define("nft", {}); };
  // Cases run in order against shared tool state. This reset is what keeps the ufw definition from
  // earlier cases out of the later ones.
  auto none = [&] {
    tools().remove("ufw");
    tools().remove("firewall-cmd");
    tools().remove("nft");
  };
  // Each case holds the tool setup to apply, the query suffix and the exact reply body expected.
  // With no port or a port of 70000, the reply is judged as for 7443, which the listing allows.
  // firewall-cmd lists 8443 only as udp, yet the port counts as open.
  struct Case {
    const char* label;
    std::function<void()> host;
    std::string query;
    std::string body;
  } cases[] = {
      {"ufw lists the port", [&] { ufw(kUFWListing); }, "?port=8443",
       R"({"tool":"ufw","active":true,"port_open":true})"},
      {"ufw denies it, 7443 only resembles it", [&] { ufw(kUFWListing); }, "?port=443",
       R"({"tool":"ufw","active":true,"port_open":false})"},
      {"no port parameter means 7443", [&] { ufw(kUFWListing); }, "",
       R"({"tool":"ufw","active":true,"port_open":true})"},
      {"port out of range means 7443", [&] { ufw(kUFWListing); }, "?port=70000",
       R"({"tool":"ufw","active":true,"port_open":true})"},
      {"inactive ufw falls through to nftables",
       [&] {
         none();
         ufw("Status: inactive\n");
         nft();
       },
       "?port=8443",
       R"({"tool":"nftables","active":true,"port_open":false,"message":"nftables 需要手工放行，Agent 不会自动修改规则"})"},
      {"firewalld before nftables, any protocol counts",
       [&] {
         none();
         firewalld();
         nft();
       },
       "?port=8443", R"({"tool":"firewalld","active":true,"port_open":true})"},
      {"none of the four", none, "?port=8443",
       R"({"tool":"none","active":false,"port_open":false,"message":"未检测到主机防火墙"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    c.host();
    auto r = agent().get("/api/v1/firewall" + c.query);
    EXPECT_EQ(r.status, 200);
    // The body is compared byte for byte with the trailing newline, so the key order and the
    // presence or absence of "message" both matter.
    EXPECT_EQ(r.body, c.body + "\n");
  }
  EXPECT_TRUE(tools().calls("nft").empty());
}

TEST_F(FirewallE2E, AllowOpensTheTCPPortThroughUfwAndRefusesElsewhere) {
  // ufw keeps its rules in a file: allow appends one, status lists them.
  const std::string rules = tmp().sub("ufw-rules");
  ASSERT_TRUE(support::writeFile(rules, "Status: active\n\nTo   Action   From\n"));
  // status prints the rules file, and allow appends a row built from its second argument. The
  // "9443/tcp" passed after "allow" therefore shows up in the next status.
  tools().define("ufw", {{{"status"}, false, "", "", 0, "cat '" + rules + "'"},
                         {{"allow"},
                          true,
                          "Rule added\nRule added (v6)\n",
                          "",
                          0,
                          "printf '%s ALLOW Anywhere\\n' \"$2\" >> '" + rules + "'"}});

  auto allow = [&](const std::string& body) {
    return agent().request("POST", "/api/v1/firewall/allow", body);
  };
  auto r = allow(R"({"port":9443})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "{\"ok\":true,\"output\":\"Rule added\\nRule added (v6)\",\"status\":"
            "{\"tool\":\"ufw\",\"active\":true,\"port_open\":true}}\n");
  std::vector<std::string> calls;
  for (const auto& c : tools().calls("ufw")) {
    calls.push_back(support::joinArgs(c));
  }
  // The calls are one status to detect the tool, then allow with "/tcp" added to the port, then
  // one status for the reply.
  EXPECT_EQ(calls, (std::vector<std::string>{"status", "allow 9443/tcp", "status"}));

  // Ports 0 and 65536 sit just outside 1..65535. A port sent as a string fails decoding before the
  // range check, so it gets a different error.
  struct Case {
    const char* label;
    std::string body;
    int status;
    std::string reply;
  } refused[] = {
      {"port 0", R"({"port":0})", 400, R"({"error":"端口无效"})"},
      {"port 65536", R"({"port":65536})", 400, R"({"error":"端口无效"})"},
      {"port as text", R"({"port":"9443"})", 400, R"({"error":"invalid JSON"})"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.label);
    r = allow(c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply + "\n");
  }
  // The count is still three after the refusals, so a refused request runs no ufw at all, not even
  // status.
  EXPECT_EQ(tools().calls("ufw").size(), 3u);

  tools().remove("ufw");
  tools().remove("firewall-cmd");
  // Only ufw and firewalld can open a port. With both gone and the host's copies hidden, the agent
  // answers 502.
  r = allow(R"({"port":9443})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "{\"error\":\"未检测到可自动放行的主机防火墙（仅支持 ufw / firewalld）\"}\n");
}

// ---- metrics ----

class MetricsE2E : public AgentTest {};

TEST_F(MetricsE2E, ReadingIsCachedForOneSecondAndDescribesThisHost) {
  AgentOptions o = agentOptions();
  o.args = {"-nginx-conf-dir", tmp().sub("conf.d")};
  ASSERT_TRUE(startAgent(o));

  // The second request comes 200 ms after the first, well inside the one-second cache, so its body
  // must be identical, checked_at included.
  auto first = agent().get("/api/v1/metrics");
  ASSERT_EQ(first.status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto second = agent().get("/api/v1/metrics");
  EXPECT_EQ(second.body, first.body);

  Json j = parse(first);
  EXPECT_EQ(keysOf(j),
            (std::vector<std::string>{"checked_at", "cpu_percent", "disk_path", "disk_total_bytes",
                                      "disk_used_bytes", "mem_total_bytes", "mem_used_bytes",
                                      "uptime_seconds"}));
  EXPECT_TRUE(std::regex_match(j["checked_at"].get<std::string>(), kRFC3339Z));
  // CPU use is a difference between two samples, so the first reading reports 0.
  EXPECT_EQ(j["cpu_percent"], 0) << "the first reading has no base";
  EXPECT_EQ(j["disk_path"], "/");
  for (const char* k : {"disk_total_bytes", "disk_used_bytes", "mem_total_bytes", "mem_used_bytes",
                        "uptime_seconds"}) {
    EXPECT_TRUE(j[k].is_number_unsigned()) << k;
  }
  struct statvfs vfs{};
  ASSERT_EQ(statvfs("/", &vfs), 0);
  // For example, f_blocks 1000000 with f_frsize 4096 gives 4096000000 bytes.
  EXPECT_EQ(j["disk_total_bytes"], static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize);
  EXPECT_LE(j["disk_used_bytes"].get<uint64_t>(), j["disk_total_bytes"].get<uint64_t>());
  std::smatch m;
  std::string meminfo = readFile("/proc/meminfo");
  ASSERT_TRUE(std::regex_search(meminfo, m, std::regex(R"(MemTotal:\s+(\d+) kB)")));
  // /proc/meminfo counts in kB, so for example MemTotal 16384 kB is expected as 16777216 bytes.
  EXPECT_EQ(j["mem_total_bytes"], std::stoull(m[1]) * 1024);
  EXPECT_GT(j["mem_used_bytes"].get<uint64_t>(), 0u);
  EXPECT_LE(j["mem_used_bytes"].get<uint64_t>(), j["mem_total_bytes"].get<uint64_t>());
  double up = std::stod(readFile("/proc/uptime"));
  // A 5 s margin allows for the time between the agent's reading and the test reading
  // /proc/uptime.
  EXPECT_NEAR(j["uptime_seconds"].get<double>(), up, 5.0);

  // Once the second has passed, a new reading replaces the cached one.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  Json third = parse(agent().get("/api/v1/metrics"));
  // A plain string comparison works because the timestamps have fixed width. More than a second
  // has passed since the first reading, so the seconds field must have advanced.
  EXPECT_GT(third["checked_at"].get<std::string>(), j["checked_at"].get<std::string>());
  EXPECT_GE(third["cpu_percent"].get<double>(), 0.0);
  EXPECT_LE(third["cpu_percent"].get<double>(), 100.0);
}

// ---- nginx log tail ----

// The rows the tail of a log file holds: line feeds at its end dropped, the
// last n rows, each cut at 4096 bytes with "…"; and whether rows were left.
std::pair<Json, bool> expectedTail(const std::string& content, size_t n) {
  std::vector<std::string> rows;
  // Trailing line feeds are ignored. Content made only of line feeds, or empty content, gives no
  // rows and truncated false.
  size_t end = content.find_last_not_of('\n');
  if (end != std::string::npos) {
    std::string text = content.substr(0, end + 1);
    for (size_t start = 0;;) {
      size_t lf = text.find('\n', start);
      rows.push_back(text.substr(start, lf == std::string::npos ? std::string::npos : lf - start));
      if (lf == std::string::npos) {
        break;
      }
      start = lf + 1;
    }
  }
  // For example, rows {a,b,c} with n 2 give ["b","c"] and true; with n 3 they give all three rows
  // and false.
  bool truncated = rows.size() > n;
  Json out = Json::array();
  for (size_t i = truncated ? rows.size() - n : 0; i < rows.size(); ++i) {
    // The cut counts bytes: a 5001-byte row keeps its first 4096 bytes and gains the three UTF-8
    // bytes of "…".
    out.push_back(rows[i].size() > 4096 ? rows[i].substr(0, 4096) + "…" : rows[i]);
  }
  return {out, truncated};
}

class LogsE2E : public AgentTest {};

TEST_F(LogsE2E, TailOfTheLogsRealNginxWrites) {
  // A server whose files do not exist, so a request leaves an error line.
  ASSERT_TRUE(support::makeDirs(tmp().sub("nginx/conf.d")));
  ASSERT_TRUE(support::writeFile(
      tmp().sub("nginx/conf.d/files.conf"),
      "server {\n    listen 127.0.0.1:8082;\n    root " + tmp().sub("no-such-root") + ";\n}\n"));
  ASSERT_TRUE(startNginx());
  AgentOptions o = agentOptions();
  // The fallback directory differs from nginx's, so the path must come from
  // nginx's own configuration.
  for (auto& e : o.env) {
    // Only an existing fallback entry is rewritten. The agent must then take the log paths from
    // nginx's configuration under confDir.
    if (e.rfind("ZENTROP_AGENT_NGINX_LOG_DIR=", 0) == 0) {
      e = "ZENTROP_AGENT_NGINX_LOG_DIR=" + tmp().sub("fallback-logs");
    }
  }
  o.args = {"-nginx-conf-dir", nginx().confDir()};
  ASSERT_TRUE(startAgent(o));

  // A 5001-byte request target makes its access line longer than the 4096-byte cut. It is sent
  // last, so it becomes the final row.
  const std::string longPath = "/" + std::string(5000, 'x');
  for (auto [port, target] : std::vector<std::pair<uint16_t, std::string>>{
           {8081, "/one"}, {8081, "/two"}, {8082, "/missing.html"}, {8081, longPath}}) {
    auto r = support::httpRequest(port, {"GET", target, {}, ""});
    ASSERT_EQ(r.status, 404) << target << r.error;
  }
  const std::string accessLog = nginx().logDir() + "/access.log";
  const std::string errorLog = nginx().logDir() + "/error.log";
  // nginx writes the access line after its response.
  auto linesIn = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };
  // The loop waits up to 500 × 10 ms, 5 s, for all four access lines.
  for (int i = 0; i < 500 && linesIn(readFile(accessLog)) < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string access = readFile(accessLog);
  const std::string error = readFile(errorLog);
  ASSERT_EQ(linesIn(access), 4) << access;
  ASSERT_NE(error.find("missing.html"), std::string::npos) << error;

  // lines=0 and "Error" in capitals fall back to 2000 rows of the access log. Spaces around the
  // values (%20) are trimmed, so " 2 " reads as 2 and " error" as error. content refers to the
  // locals above, which outlive the loop.
  struct Case {
    std::string query;
    std::string type;
    const std::string& content;
    size_t lines;
  } cases[] = {
      {"?lines=2", "access", access, 2},
      {"?lines=0&type=Error", "access", access, 2000},
      {"?lines=%202%20&type=error", "error", error, 2},
      {"?type=%20error", "error", error, 2000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = agent().get("/api/v1/logs/nginx" + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    Json j = parse(r);
    auto [rows, truncated] = expectedTail(c.content, c.lines);
    // checked_at is copied from the reply, so only its format is checked. The other members are
    // built in the reply's order, so the body can be compared byte for byte.
    Json expected = {{"checked_at", j.value("checked_at", "")},
                     {"lines", rows},
                     {"path", c.type == "error" ? errorLog : accessLog},
                     {"truncated", truncated},
                     {"type", c.type}};
    EXPECT_TRUE(std::regex_match(j.value("checked_at", ""), kRFC3339Z));
    EXPECT_EQ(r.body, expected.dump() + "\n");
  }
  // The long request line comes back cut at 4096 bytes.
  Json last = parse(agent().get("/api/v1/logs/nginx?lines=1"))["lines"];
  ASSERT_EQ(last.size(), 1u);
  std::string row = last[0];
  EXPECT_EQ(row.size(), 4096u + std::strlen("…"));
  EXPECT_EQ(row.substr(4096), "…");
  // access ends in a line feed, so searching back from size-2 finds the line feed before the last
  // line, the long request.
  EXPECT_EQ(row.substr(0, 4096), access.substr(access.rfind('\n', access.size() - 2) + 1, 4096));
}

TEST_F(LogsE2E, MissingLogInTheFallbackDirectoryIsAnEmptyList) {
  // With the host's nginx hidden, no nginx configuration gives a log path, so the environment's
  // fallback directory is used.
  ASSERT_EQ(hideSystemNginx(), "");
  AgentOptions o = agentOptions();
  o.args = {"-nginx-conf-dir", tmp().sub("conf.d")};
  // The spaces around the directory are expected to be trimmed. The reply's path is the bare
  // directory plus "/error.log".
  o.env.push_back("ZENTROP_AGENT_NGINX_LOG_DIR= " + tmp().sub("ngx") + " ");
  ASSERT_TRUE(startAgent(o));

  // The file does not exist, and the reply is still 200 with an empty list and truncated false.
  auto r = agent().get("/api/v1/logs/nginx?type=error");
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = parse(r);
  Json expected = {{"checked_at", j.value("checked_at", "")},
                   {"lines", Json::array()},
                   {"path", tmp().sub("ngx") + "/error.log"},
                   {"truncated", false},
                   {"type", "error"}};
  EXPECT_EQ(r.body, expected.dump() + "\n");
}

}  // namespace
}  // namespace e2e
