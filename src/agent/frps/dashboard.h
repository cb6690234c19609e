#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

// frps's own dashboard as the metrics read it: its settings from frps's
// configuration and GET /api/serverinfo, asked only on this machine's
// loopback so that the dashboard password never leaves it.
namespace agent::frps {

// webServer.addr, .port, .user and .password of frps's configuration.
struct DashboardSettings {
  std::string addr;  // as configured; "" when not set
  int port = 0;
  std::string user;
  std::string password;
};

// The dashboard settings from the configuration text (TOML read line by line:
// dotted keys such as webServer.port = 7500 or the keys of a [webServer]
// table; basic and literal strings; later lines win). nullopt when no
// dashboard is configured: no port, port 0, or not a port number.
std::optional<DashboardSettings> dashboardSettings(std::string_view toml);

// Whether a dashboard at addr is reached on 127.0.0.1: "" (frps's default),
// 127.0.0.1, localhost, and the any-addresses 0.0.0.0 and :: (which include
// loopback). Anything else is refused.
bool dashboardOnLoopback(std::string_view addr);

// The proxy types frps reports counts of; others count as "other".
inline constexpr std::array<std::string_view, 9> kProxyTypes = {
    "tcp", "udp", "http", "https", "tcpmux", "stcp", "sudp", "xtcp", "other"};

// The figures of /api/serverinfo. A field that is missing, negative or not an
// integer stays empty.
struct ServerInfo {
  std::optional<uint64_t> clients;      // clientCounts
  std::optional<uint64_t> connections;  // curConns
  std::optional<uint64_t> trafficIn;    // totalTrafficIn, bytes
  std::optional<uint64_t> trafficOut;   // totalTrafficOut, bytes
  // proxyTypeCount by kProxyTypes' index; all empty when the field is.
  std::array<std::optional<uint64_t>, kProxyTypes.size()> proxies{};
};

// The dashboard as the metrics last read it.
struct ObservedDashboard {
  bool up = false;  // it answered 200 with a JSON object
  ServerInfo info;
};

// Errors (kExternal): "not a JSON object".
base::Result<ServerInfo> parseServerInfo(std::string_view body);

// GET /api/serverinfo from 127.0.0.1:settings.port with basic authentication
// when a user or password is set, by the deadline. Errors (kExternal): a
// refused address (checked first: dashboardOnLoopback), connection and I/O
// failures, "i/o timeout", a status other than 200, a reply that does not
// parse.
base::Result<ServerInfo> fetchServerInfo(const DashboardSettings& settings,
                                         std::chrono::steady_clock::time_point deadline);

}  // namespace agent::frps
