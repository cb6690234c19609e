#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// How many connections nginx holds open to an upstream server. nginx 1.22
// without extra modules reports no per-server figures (stub_status counts a
// whole server block), so the agent reads the kernel's table of TCP sockets
// (/proc/net/tcp and tcp6): established sockets to the server's address
// owned by the user nginx's workers run as.
namespace agent::pools {

// One socket of /proc/net/tcp or tcp6: the far end and who owns it.
struct TcpSocket {
  std::array<unsigned char, 16> remote{};  // IPv4 as ::ffff:a.b.c.d
  uint16_t remotePort = 0;
  int state = 0;  // 1: established
  uid_t uid = 0;

  bool operator==(const TcpSocket&) const = default;
};

// The sockets of one /proc/net/tcp (v6 false) or tcp6 text, header skipped;
// lines that do not parse are left out. Pure.
std::vector<TcpSocket> parseProcNetTcp(std::string_view text, bool v6);

// The uids nginx's workers run as: of processes named nginx whose parent is
// named nginx too (all nginx processes when none has such a parent). Reads
// procDir/PID/stat and status.
std::set<uid_t> nginxWorkerUids(const std::string& procDir = "/proc");

// The addresses of a server address (host:port as the pools take it): the
// literal, or what the resolver finds for a host name. Empty when nothing.
std::vector<std::pair<std::array<unsigned char, 16>, uint16_t>> resolveServer(
    std::string_view address);

// Established sockets owned by one of uids whose far end is one of targets.
// Pure.
size_t countConnections(
    const std::vector<TcpSocket>& sockets, const std::set<uid_t>& uids,
    const std::vector<std::pair<std::array<unsigned char, 16>, uint16_t>>& targets);

// The tables of procDir/net/tcp and tcp6 (missing ones read as empty).
std::vector<TcpSocket> readTcpSockets(const std::string& procDir = "/proc");

}  // namespace agent::pools
