/*
 * Counts established TCP connections that nginx worker processes hold to an upstream server, using
 * only /proc and the resolver. readTcpSockets parses net/tcp and tcp6 into TcpSockets whose remote
 * address is 16 bytes, IPv4 stored as ::ffff:a.b.c.d. resolveServer puts the server's addresses in
 * that same form, so plain array equality matches them. nginxWorkerUids reads each process's stat
 * and status for the owning uids, and countConnections combines the three results.
 */
#include "agent/routes/pools/connections.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>

#include "agent/routes/pools/pool_spec.h"
#include "base/file.h"
#include "base/text.h"

namespace agent::pools {

namespace {

using Address = std::array<unsigned char, 16>;

bool parseHex32(std::string_view s, uint32_t* out) {
  // The whole string must be consumed, so empty text, stray characters or a value past 32 bits
  // fail.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out, 16);
  return ec == std::errc() && p == s.data() + s.size();
}

// "0100007F:1F90" (IPv4) or 32 hexadecimal digits and the port (IPv6): the
// kernel prints each 32-bit word of the address as the host holds it.
bool parseEndpoint(std::string_view s, bool v6, Address* addr, uint16_t* port) {
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos) {
    return false;
  }
  std::string_view hex = s.substr(0, colon);
  uint32_t p = 0;
  // A port must fit 16 bits.
  if (!parseHex32(s.substr(colon + 1), &p) || p > 0xFFFF) {
    return false;
  }
  *port = static_cast<uint16_t>(p);
  addr->fill(0);
  if (!v6) {
    uint32_t word = 0;
    // The word is copied in host byte order, undoing the kernel's print: on a little-endian host
    // "0100007F" gives bytes 7F 00 00 01, i.e. 127.0.0.1.
    if (hex.size() != 8 || !parseHex32(hex, &word)) {
      return false;
    }
    (*addr)[10] = (*addr)[11] = 0xFF;
    std::memcpy(addr->data() + 12, &word, 4);
    return true;
  }
  if (hex.size() != 32) {
    return false;
  }
  // Each of the four words is restored the same way as the IPv4 word.
  for (size_t i = 0; i < 4; ++i) {
    uint32_t word = 0;
    if (!parseHex32(hex.substr(i * 8, 8), &word)) {
      return false;
    }
    std::memcpy(addr->data() + i * 4, &word, 4);
  }
  return true;
}

Address mapped(const in_addr& a) {
  Address out{};
  out[10] = out[11] = 0xFF;
  // in_addr is already in network order, so this matches parseEndpoint's IPv4 bytes.
  std::memcpy(out.data() + 12, &a, 4);
  return out;
}

// The name and parent pid in procDir/PID/stat: "PID (comm) S PPID ...".
bool readStat(const std::string& procDir, std::string_view pid, std::string* comm, long* ppid) {
  auto text = base::readFile(base::pathJoin(base::pathJoin(procDir, pid), "stat"));
  if (!text) {
    return false;
  }
  const size_t open = text->find('(');
  // The last ')' is used because the name itself may contain ')' or spaces.
  const size_t close = text->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) {
    return false;
  }
  *comm = text->substr(open + 1, close - open - 1);
  std::vector<std::string_view> rest = base::fields(std::string_view(*text).substr(close + 1));
  long long parent = 0;
  // After the name come the state (rest[0]) and the parent pid (rest[1]).
  if (rest.size() < 2 || !base::parseInt64(rest[1], &parent)) {
    return false;
  }
  *ppid = static_cast<long>(parent);
  return true;
}

std::optional<uid_t> readUid(const std::string& procDir, std::string_view pid) {
  auto text = base::readFile(base::pathJoin(base::pathJoin(procDir, pid), "status"));
  if (!text) {
    return std::nullopt;
  }
  for (std::string_view line : base::split(*text, '\n')) {
    if (line.starts_with("Uid:")) {
      // The first number after "Uid:" is the real uid.
      std::vector<std::string_view> f = base::fields(line.substr(4));
      long long uid = 0;
      if (!f.empty() && base::parseInt64(f[0], &uid)) {
        return static_cast<uid_t>(uid);
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<TcpSocket> parseProcNetTcp(std::string_view text, bool v6) {
  std::vector<TcpSocket> out;
  for (std::string_view line : base::split(text, '\n')) {
    std::vector<std::string_view> f = base::fields(line);
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
    if (f.size() < 10 || !f[0].ends_with(':')) {
      continue;
    }
    TcpSocket s;
    uint32_t state = 0;
    long long uid = 0;
    // Fields used: f[2] remote endpoint, f[3] hex state, f[7] uid.
    if (!parseEndpoint(f[2], v6, &s.remote, &s.remotePort) || !parseHex32(f[3], &state) ||
        !base::parseInt64(f[7], &uid)) {
      continue;
    }
    s.state = static_cast<int>(state);
    s.uid = static_cast<uid_t>(uid);
    out.push_back(s);
  }
  return out;
}

std::set<uid_t> nginxWorkerUids(const std::string& procDir) {
  std::map<long, std::pair<long, uid_t>> nginx;  // pid -> parent, uid
  auto entries = base::listDir(procDir);
  if (!entries) {
    return {};
  }
  for (const base::DirEntry& e : *entries) {
    long long pid = 0;
    if (!base::parseInt64(e.name, &pid)) {
      continue;
    }
    std::string comm;
    long ppid = 0;
    if (!readStat(procDir, e.name, &comm, &ppid) || comm != "nginx") {
      continue;
    }
    if (auto uid = readUid(procDir, e.name)) {
      nginx[static_cast<long>(pid)] = {ppid, *uid};
    }
  }
  std::set<uid_t> workers;
  std::set<uid_t> all;
  // A process counts as a worker when its parent is also an nginx process: with a master at pid 10
  // and a worker at pid 11 whose parent is 10, only pid 11's uid is taken.
  for (const auto& [pid, v] : nginx) {
    all.insert(v.second);
    if (nginx.contains(v.first)) {
      workers.insert(v.second);
    }
  }
  return workers.empty() ? all : workers;
}

std::vector<std::pair<Address, uint16_t>> resolveServer(std::string_view address) {
  std::vector<std::pair<Address, uint16_t>> out;
  auto hp = parseAddress(address);
  if (!hp) {
    return out;
  }
  std::string host = hp->host;
  if (host.starts_with('[')) {
    // Brackets around an IPv6 literal are stripped before getaddrinfo, which takes the bare
    // address.
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  // Asking for stream sockets only keeps getaddrinfo from repeating each address once per socket
  // type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) {
    return out;
  }
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    Address addr{};
    if (a->ai_family == AF_INET) {
      addr = mapped(reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr);
    } else if (a->ai_family == AF_INET6) {
      std::memcpy(addr.data(), &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    // Duplicate address and port pairs are kept once.
    if (std::find(out.begin(), out.end(), std::pair(addr, hp->port)) == out.end()) {
      out.emplace_back(addr, hp->port);
    }
  }
  ::freeaddrinfo(found);
  return out;
}

size_t countConnections(const std::vector<TcpSocket>& sockets, const std::set<uid_t>& uids,
                        const std::vector<std::pair<Address, uint16_t>>& targets) {
  return static_cast<size_t>(std::count_if(sockets.begin(), sockets.end(), [&](const TcpSocket& s) {
    // State 1 is established; the socket's owner and its remote endpoint must both match.
    return s.state == 1 && uids.contains(s.uid) &&
           std::find(targets.begin(), targets.end(), std::pair(s.remote, s.remotePort)) !=
               targets.end();
  }));
}

std::vector<TcpSocket> readTcpSockets(const std::string& procDir) {
  std::vector<TcpSocket> out;
  for (auto [name, v6] : {std::pair{"net/tcp", false}, std::pair{"net/tcp6", true}}) {
    // A missing or unreadable table is skipped, so an IPv4-only host still yields its tcp sockets.
    if (auto text = base::readFile(base::pathJoin(procDir, name))) {
      std::vector<TcpSocket> part = parseProcNetTcp(*text, v6);
      out.insert(out.end(), part.begin(), part.end());
    }
  }
  return out;
}

}  // namespace agent::pools
