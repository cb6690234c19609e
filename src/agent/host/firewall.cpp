/*
 * Detects which host firewall guards a TCP port and opens a port through it, and serves both as
 * host endpoints. detectFirewall probes ufw, then firewalld, then only looks up nft and iptables,
 * falling through on any failed run; parseUFWStatus and firewalldPortOpen read the tools' outputs.
 * allowFirewallPort runs detection again before changing anything, so it acts only on the tool
 * that detection picks. The endpoints validate the port and call these through the host's runner,
 * and after an allow they detect once more so the reply shows the state after the change.
 */
#include "agent/host/firewall.h"

#include "agent/host/host.h"
#include "base/process.h"
#include "base/text.h"

namespace agent {

namespace {

// Used by the status endpoint when the port query is missing, unparsable or out of range.
constexpr int kDefaultPort = 7443;  // the HTTPS front's first automatic port

// Inclusive range, so 0 and 65536 are both rejected.
bool validPort(long long p) { return p >= 1 && p <= 65535; }

// The launcher's error of a failed run: "exit status N" or why it could not
// start. The tool's own output is not part of it.
base::Error runError(const base::RunResult& r) { return base::Error::external(r.cause()); }

}  // namespace

base::Json firewallStatusJson(const FirewallStatus& s) {
  base::Json j;
  j["tool"] = s.Tool;
  j["active"] = s.Active;
  j["port_open"] = s.PortOpen;
  if (!s.Message.empty()) {
    j["message"] = s.Message;
  }
  return j;
}

// Example with port 7443: "17443/tcp ALLOW Anywhere" contains both "7443" and "ALLOW", but its
// first word is neither "7443" nor begins with "7443/", so it does not count. The ALLOW match is
// case-sensitive, while the Status value is compared case-insensitively.
std::pair<bool, bool> parseUFWStatus(std::string_view output, int port) {
  const std::string t = std::to_string(port);
  const std::string tSlash = t + "/";
  bool active = false, open = false;
  for (std::string_view raw : base::split(output, '\n')) {
    std::string_view line = base::trimSpace(raw);
    if (base::startsWith(line, "Status:")) {
      // substr(7) skips the seven characters of "Status:". Each later Status line overwrites
      // active, so the last one wins.
      active = base::equalFoldASCII(base::trimSpace(line.substr(7)), "active");
      continue;
    }
    // A cheap containment filter runs before splitting into words. Once open is true, rule lines
    // are skipped, but Status lines are still read because they are checked first.
    if (open || !base::contains(line, t) || !base::contains(line, "ALLOW")) {
      continue;
    }
    auto words = base::fields(line);
    if (!words.empty() && (words[0] == t || base::startsWith(words[0], tSlash))) {
      open = true;
    }
  }
  return {active, open};
}

bool firewalldPortOpen(base::Runner& runner, const std::string& executable, int port) {
  // With stderr kept out of the output, only the listed port words are scanned.
  base::RunResult r = runner.run({executable, "--list-ports"}, {.mergeStderr = false});
  if (!r.ok()) {
    return false;
  }
  // The trailing slash keeps port 8 from matching "80/tcp", while "8443/udp" still counts for 8443
  // because any protocol is accepted.
  const std::string prefix = std::to_string(port) + "/";
  for (std::string_view w : base::fields(r.output)) {
    if (base::startsWith(w, prefix)) {
      return true;
    }
  }
  return false;
}

FirewallStatus detectFirewall(base::Runner& runner, int port) {
  // An empty lookPath result means the tool is absent. An inactive ufw, or a ufw whose run fails,
  // falls through to firewalld.
  if (std::string ufw = runner.lookPath("ufw"); !ufw.empty()) {
    base::RunResult r = runner.run({ufw, "status"}, {.mergeStderr = false});
    if (r.ok()) {
      auto [active, open] = parseUFWStatus(r.output, port);
      if (active) {
        return {"ufw", true, open, ""};
      }
    }
  }
  if (std::string fwcmd = runner.lookPath("firewall-cmd"); !fwcmd.empty()) {
    base::RunResult r = runner.run({fwcmd, "--state"}, {.mergeStderr = false});
    // The trimmed output must be exactly "running". Any other answer, or a failed run, moves on to
    // nft.
    if (r.ok() && base::trimSpace(r.output) == "running") {
      return {"firewalld", true, firewalldPortOpen(runner, fwcmd, port), ""};
    }
  }
  // nft and iptables are only looked up, never run. They are reported active with the port closed
  // and a message asking for a manual rule.
  if (!runner.lookPath("nft").empty()) {
    return {"nftables", true, false, "nftables 需要手工放行，Agent 不会自动修改规则"};
  }
  if (!runner.lookPath("iptables").empty()) {
    return {"iptables", true, false, "iptables 需要手工放行，Agent 不会自动修改规则"};
  }
  return {"none", false, false, "未检测到主机防火墙"};
}

// The tool choice comes from a fresh detection with the same port. The ufw and firewall-cmd
// commands below are run by bare name, not by the path that detection found.
base::Result<std::string> allowFirewallPort(base::Runner& runner, int port) {
  FirewallStatus s = detectFirewall(runner, port);
  const std::string rule = std::to_string(port) + "/tcp";
  if (s.Tool == "ufw") {
    base::RunResult r = runner.run({"ufw", "allow", rule});
    if (!r.ok()) {
      return base::fail(runError(r));
    }
    return std::string(base::trimSpace(r.output));
  }
  if (s.Tool == "firewalld") {
    base::RunResult add = runner.run({"firewall-cmd", "--permanent", "--add-port=" + rule});
    if (!add.ok()) {
      return base::fail(runError(add));
    }
    // The permanent rule stays even when the reload fails; the caller then
    // reports the failure.
    base::RunResult reload = runner.run({"firewall-cmd", "--reload"});
    if (!reload.ok()) {
      return base::fail(runError(reload));
    }
    // Two "success\n" outputs joined by "\n" trim to "success\n\nsuccess".
    return std::string(base::trimSpace(add.output + "\n" + reload.output));
  }
  if (s.Tool == "nftables" || s.Tool == "iptables") {
    return base::fail(base::Error::external(
        "当前防火墙需要手工放行，Agent 不会自动修改 nftables / iptables 规则"));
  }
  return base::fail(
      base::Error::external("未检测到可自动放行的主机防火墙（仅支持 ufw / firewalld）"));
}

namespace host {

api::Reply Host::firewallStatus(const api::Request& req) {
  long long p = 0;
  std::string q = req.queryValue("port");
  // Surrounding spaces are trimmed before parsing. An empty, non-numeric or out-of-range value
  // falls back to 7443 instead of failing.
  if (!base::parseInt64(base::trimSpace(q), &p) || !validPort(p)) {
    p = kDefaultPort;
  }
  return api::writeJSON(200, firewallStatusJson(detectFirewall(runner_, static_cast<int>(p))));
}

api::Reply Host::firewallAllow(const api::Request& req) {
  int64_t port = 0;
  // A missing "port" field leaves port at 0, so the request is rejected below as an invalid port
  // rather than as invalid JSON.
  if (req.bodyFailed || !base::decodeObject(req.body, {{"port", &port}})) {
    return api::errorReply(400, "invalid JSON");
  }
  if (!validPort(port)) {
    return api::errorReply(400, "端口无效");
  }
  // A failed run or an unsupported firewall becomes a 502 whose error is the Result's message.
  auto out = allowFirewallPort(runner_, static_cast<int>(port));
  if (!out) {
    return api::errorReply(502, out.error().message());
  }
  base::Json j;
  j["ok"] = true;
  j["output"] = *out;
  // A second detection after the change, so the reported port_open reflects the new rule.
  j["status"] = firewallStatusJson(detectFirewall(runner_, static_cast<int>(port)));
  return api::writeJSON(200, j);
}

}  // namespace host

}  // namespace agent
