#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "base/runner.h"

// Host firewall: which tool guards the host, whether a TCP port is open in
// it, and opening a TCP port through ufw or firewalld. The tools are found on
// PATH and asked afresh on every call; nft and iptables are only looked up,
// never run.
namespace agent {

// The detection result; also a reply record.
struct FirewallStatus {
  std::string Tool;  // "ufw", "firewalld", "nftables", "iptables" or "none"
  bool Active = false;
  bool PortOpen = false;
  std::string Message;  // left out of the JSON when empty
};

// {"tool", "active", "port_open"[, "message"]} in that order.
base::Json firewallStatusJson(const FirewallStatus& s);

// Reads the output of "ufw status": active from the last "Status:" line;
// open when a rule line allows port, i.e. contains "ALLOW" and its first word
// is the port or begins with the port and "/". Returns (active, open).
std::pair<bool, bool> parseUFWStatus(std::string_view output, int port);

// Runs executable with --list-ports; true when a listed word begins with the
// port and "/" (any protocol). A failed run gives false.
bool firewalldPortOpen(base::Runner& runner, const std::string& executable, int port);

// First match wins: an active ufw, a running firewalld, nft present, iptables
// present, none. A failing step only moves on to the next tool.
FirewallStatus detectFirewall(base::Runner& runner, int port);

// Opens TCP port in ufw or firewalld (permanent rule, then reload) and
// returns the tools' trimmed output. Errors: the launcher's error of a failed
// run, or a message saying the detected firewall cannot be changed.
base::Result<std::string> allowFirewallPort(base::Runner& runner, int port);

}  // namespace agent
