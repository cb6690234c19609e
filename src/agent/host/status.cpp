/*
 * Gathers host facts for the status report and serves them. Ports are probed by connecting on
 * loopback; systemctl, the frps binary and journalctl are run through the Runner; the dashboard
 * address comes from plain lines of the frps configuration text. Host::routes binds handlers to
 * this Host, and Host::status runs the probes in a fixed order before filling a sorted JSON
 * object.
 */
#include "agent/host/status.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>

#include "agent/host/host.h"
#include "base/file.h"
#include "base/json.h"
#include "base/net.h"
#include "base/process.h"
#include "base/text.h"
#include "base/timefmt.h"

namespace agent {

namespace {

// Each port probe waits at most this long, so the four ports in status() can cost about 1.2 s
// together.
constexpr int kConnectTimeoutMs = 300;

// Group 1 the date, group 2 the time, group 3 everything after the host
// field. Latin-1 so that every byte is one character, whatever the journal
// holds; the pattern itself is ASCII.
const RE2& journalLinePattern() {
  // Built once, on the first call; a static local's initialisation is thread-safe in C++11.
  static const RE2 re(
      R"(^(\d{4}-\d{2}-\d{2})T(\d{2}:\d{2}:\d{2})(?:[+-]\d{2}:?\d{2}|Z)\s+\S+\s+(.*)$)",
      RE2::Latin1);
  return re;
}

// The value after a "key" prefix: blanks, one "=", blanks removed.
std::string_view settingValue(std::string_view rest) {
  // For example " = 7500" gives "7500", and " == \"a\"" gives "= \"a\"", since only one "=" is
  // removed.
  rest = base::trimSpace(rest);
  if (!rest.empty() && rest.front() == '=') {
    rest.remove_prefix(1);
  }
  return base::trimSpace(rest);
}

}  // namespace

// The deadline is absolute. A socket that is bound but not listening refuses the connection, so it
// reads as false.
bool portListening(int port) {
  return base::connectLoopback(
             port, std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectTimeoutMs))
      .has_value();
}

std::string execCommandOutput(base::Runner& runner, const std::string& name,
                              const std::vector<std::string>& args) {
  // The program name becomes argv[0], ahead of the given arguments.
  std::vector<std::string> argv = {name};
  argv.insert(argv.end(), args.begin(), args.end());
  return runner.run(argv).output;
}

std::string frpsVersion(base::Runner& runner, const std::string& binary) {
  base::RunResult r = runner.run({binary, "--version"});
  // A non-zero exit discards whatever was printed.
  return r.ok() ? r.output : "";
}

std::string dashboardAddrFromConfig(std::string_view content) {
  std::string_view addr;
  std::string_view port;
  // Each line is trimmed, so indented lines and a trailing \r still match. Later matches overwrite
  // earlier ones, and lines starting with "#" never match.
  for (std::string_view line : base::split(content, '\n')) {
    line = base::trimSpace(line);
    if (base::startsWith(line, "webServer.addr")) {
      addr = settingValue(line.substr(std::string_view("webServer.addr").size()));
      while (!addr.empty() && addr.front() == '"') {
        addr.remove_prefix(1);
      }
      while (!addr.empty() && addr.back() == '"') {
        addr.remove_suffix(1);
      }
    } else if (base::startsWith(line, "webServer.port")) {
      port = settingValue(line.substr(std::string_view("webServer.port").size()));
    }
  }
  // A port of "0" counts as no dashboard. Both keys must have been seen.
  if (addr.empty() || port.empty() || port == "0") {
    return "";
  }
  if (addr == "0.0.0.0" || addr == "::") {
    addr = "127.0.0.1";
  }
  std::string out = "http://";
  out.append(addr).append(":").append(port);
  return out;
}

std::string dashboardAddr(const std::string& configPath) {
  // An unreadable or absent file gives empty text, the same as a file without the settings.
  auto content = base::readFile(configPath);
  if (!content) {
    return "";
  }
  return dashboardAddrFromConfig(*content);
}

std::string formatJournalLine(std::string_view line) {
  re2::StringPiece date, time, rest;
  // A line must match as a whole. Anything else, such as "-- No entries --", passes through
  // unchanged.
  if (!RE2::FullMatch(re2::StringPiece(line.data(), line.size()), journalLinePattern(), &date,
                      &time, &rest)) {
    return std::string(line);
  }
  // Drops the "T", the zone and the host field: "2025-03-14T09:30:15+0800 vps frps[812]: x"
  // becomes "2025-03-14 09:30:15 frps[812]: x".
  std::string out(date.data(), date.size());
  out.append(" ").append(time.data(), time.size()).append(" ").append(rest.data(), rest.size());
  return out;
}

std::string formatJournalTail(std::string_view output) {
  // Trailing newlines are cut first so they do not become empty lines. Blank lines between entries
  // are kept.
  while (!output.empty() && output.back() == '\n') {
    output.remove_suffix(1);
  }
  auto lines = base::split(output, '\n');
  // journalctl prints oldest first, so the lines are reversed to put the newest first.
  std::reverse(lines.begin(), lines.end());
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) {
      out.push_back('\n');
    }
    out += formatJournalLine(lines[i]);
  }
  return out;
}

std::string journalTailDesc(base::Runner& runner, const std::string& unit, int lines) {
  // With a count of zero or less, journalctl is not run at all.
  if (lines <= 0) {
    return "";
  }
  base::RunResult r = runner.run(
      {"journalctl", "-u", unit, "-n", std::to_string(lines), "-o", "short-iso", "--no-pager"});
  // Output that is only whitespace counts as nothing.
  if (!r.ok() || base::trimSpace(r.output).empty()) {
    return "";
  }
  return formatJournalTail(r.output);
}

namespace host {

Host::Host(const Config& cfg, bool loopback, Views views, base::Runner& runner)
    : cfg_(cfg), loopback_(loopback), views_(std::move(views)), runner_(runner) {}

api::RouteTable Host::routes() {
  // Each route captures this Host, so the Host must outlive the returned table.
  auto bind = [this](api::Reply (Host::*h)(const api::Request&)) {
    return [this, h](const api::Request& req) { return (this->*h)(req); };
  };
  return {
      {"GET", "/api/v1/status", 0, bind(&Host::status)},
      {"GET", "/api/v1/firewall", 0, bind(&Host::firewallStatus)},
      {"POST", "/api/v1/firewall/allow", 4096, bind(&Host::firewallAllow)},
      // Reads only /proc and statvfs under a lock no other thread takes.
      {"GET", "/api/v1/metrics", 0, bind(&Host::metrics), true},
      {"GET", "/api/v1/logs/nginx", 0, bind(&Host::nginxLogs)},
  };
}

api::Reply Host::status(const api::Request&) {
  // The order of the outside calls below is part of the report's behaviour.
  base::SortedJson ports = base::SortedJson::object();
  for (int port : {80, 443, 7000, 8080}) {
    ports[std::to_string(port)] = portListening(port);
  }
  NginxProbe probe = views_.nginxProbe();
  // With --quiet only the exit status matters.
  bool frpsActive = runner_.run({"systemctl", "is-active", "--quiet", "frps"}).ok();
  auto [httpsPort, httpsConfigured] = views_.httpsFront();

  // Strips surrounding whitespace, for example " 0.71.0 \n" becomes "0.71.0".
  auto trimmed = [](const std::string& s) { return std::string(base::trimSpace(s)); };
  base::SortedJson j;
  j["service"] = kServiceName;
  j["agent_version"] = kAgentVersion;
  j["listen_addr"] = cfg_.ListenAddr;
  // The loopback flag alone decides both the scope and the transport label.
  j["listen_scope"] = loopback_ ? "loopback" : "public";
  j["remote_access_enabled"] = cfg_.AllowRemote;
  j["transport_security"] = loopback_ ? "loopback" : "plaintext-http";
  j["https_proxy_configured"] = httpsConfigured;
  // When HTTPS is not configured, the port reads 0 whatever httpsFront returned.
  j["https_proxy_port"] = httpsConfigured ? httpsPort : 0;
  j["nginx_binary"] = cfg_.NginxBinary;
  j["nginx_conf_dir"] = views_.nginxConfDir();
  j["nginx_ok"] = probe.OK;
  j["nginx_missing"] = probe.Missing;
  j["nginx_running"] = probe.Running;
  j["nginx_path"] = probe.Path;
  j["nginx_version"] = probe.Version;
  j["nginx_error"] = probe.Error;
  j["frps_binary"] = cfg_.FrpsBinary;
  j["frps_config_path"] = cfg_.FrpsConfigPath;
  j["ports"] = std::move(ports);
  j["frps_active"] = frpsActive;
  j["frps_vhost_hint"] = "curl -H 'Host: 你的域名' http://127.0.0.1:8080 可测试 frps vhost 是否通";
  j["frps_unit_exec"] = trimmed(
      execCommandOutput(runner_, "systemctl", {"show", "frps", "-p", "ExecStart", "--value"}));
  j["frps_enabled"] = runner_.run({"systemctl", "is-enabled", "--quiet", "frps"}).ok();
  j["frps_version"] = trimmed(frpsVersion(runner_, cfg_.FrpsBinary));
  j["frps_log_tail"] = trimmed(journalTailDesc(runner_, "frps", 20));
  j["dashboard_addr"] = trimmed(dashboardAddr(cfg_.FrpsConfigPath));
  // No route names gives JSON null rather than an empty array.
  if (auto names = views_.routeNames()) {
    j["routes"] = *names;
  } else {
    j["routes"] = nullptr;
  }
  // Present only while there is something to warn of.
  if (auto w = views_.certWarnings ? views_.certWarnings() : std::vector<std::string>();
      !w.empty()) {
    j["cert_warnings"] = std::move(w);
  }
  // Present only while changes of nginx's files are refused.
  if (auto hold = views_.nginxChange ? views_.nginxChange() : std::nullopt) {
    base::SortedJson change = base::SortedJson::object();
    change["state"] = hold->state;
    change["error"] = hold->error;
    change["since"] = base::rfc3339(hold->since);
    j["nginx_change"] = std::move(change);
  }
  // Taken after every probe, so it marks when the report was finished.
  j["checked_at"] = base::rfc3339(std::chrono::system_clock::now());
  return api::writeJSON(200, j);
}

}  // namespace host

}  // namespace agent
