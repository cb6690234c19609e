/*
 * Reads frps's dashboard settings out of its TOML configuration, then fetches and decodes the
 * dashboard's /api/serverinfo figures. dashboardSettings scans the text line by line and hands
 * each value to tomlValue. fetchServerInfo refuses a non-loopback address before opening any
 * socket, then writes a raw HTTP/1.0 GET, with basic credentials when set. It reads until the
 * server closes, checks the status line and passes the body to parseServerInfo. Every failure goes
 * through external, so each message carries the same prefix.
 */
#include "agent/frps/dashboard.h"

#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/net.h"
#include "base/text.h"

namespace agent::frps {

namespace {

// The largest reply read; serverinfo is a few hundred bytes.
constexpr size_t kMaxReply = 1 << 20;

// A TOML value as text: a basic string with its escapes undone, a literal
// string, or a bare value up to a comment.
std::string tomlValue(std::string_view v) {
  v = base::trimSpace(v);
  if (v.empty()) {
    return "";
  }
  std::string out;
  // A literal string ends at the next single quote and has no escapes, so 'a#b' yields a#b. With
  // no closing quote, find returns npos and the rest of the line is kept.
  if (v.front() == '\'') {
    v.remove_prefix(1);
    return std::string(v.substr(0, v.find('\'')));
  }
  if (v.front() == '"') {
    // Copies characters up to the closing quote. A backslash as the last character is kept as it
    // is, since nothing follows it to undo.
    for (size_t i = 1; i < v.size() && v[i] != '"'; ++i) {
      if (v[i] != '\\' || i + 1 == v.size()) {
        out += v[i];
        continue;
      }
      switch (const char c = v[++i]) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        default:  // \\ and \" and anything this reader does not undo
          out += c;
      }
    }
    return out;
  }
  // A bare value such as 7501 # dashboard is cut at the first '#' and trimmed, giving 7501.
  return std::string(base::trimSpace(v.substr(0, v.find('#'))));
}

std::optional<uint64_t> count(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  // A negative integer or a float is a different JSON number kind, so -1 and 1.5 both stay empty.
  // So does the string "2".
  if (it == j.end() || !it->is_number_unsigned()) {
    return std::nullopt;
  }
  return it->get<uint64_t>();
}

std::string basicCredentials(const std::string& user, const std::string& password) {
  const std::string plain = user + ":" + password;
  // Base64 turns each started group of three bytes into four characters, plus one byte for the NUL
  // that EVP_EncodeBlock writes. For example, admin:secret is 12 bytes and needs 16 + 1.
  std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(plain.data()),
                                static_cast<int>(plain.size()));
  // Cuts the string to the encoded length, dropping the NUL. A negative return leaves an empty
  // string.
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

base::Error external(std::string message) {
  return base::Error::external("frps dashboard: " + std::move(message));
}

}  // namespace

std::optional<DashboardSettings> dashboardSettings(std::string_view toml) {
  DashboardSettings s;
  bool portSet = false;
  std::string table;
  // Later lines overwrite earlier ones. This includes a later invalid port line, which clears
  // portSet again.
  for (std::string_view line : base::split(toml, '\n')) {
    line = base::trimSpace(line);
    if (line.empty() || line.front() == '#') {
      continue;
    }
    if (line.front() == '[') {
      const size_t end = line.find(']');
      // Array-of-tables headers get a name that no wanted key starts with, so their keys never
      // match. A header with no ']' is treated the same way.
      table = line.starts_with("[[") || end == std::string_view::npos
                  ? std::string("[array]")
                  : std::string(base::trimSpace(line.substr(1, end - 1)));
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      continue;
    }
    std::string key(base::trimSpace(line.substr(0, eq)));
    if (!table.empty()) {
      // Under [webServer], port becomes webServer.port. Under [log], it becomes log.port and is
      // ignored.
      key = table + "." + key;
    }
    const std::string_view raw = base::trimSpace(line.substr(eq + 1));
    const std::string value = tomlValue(raw);
    if (key == "webServer.addr") {
      s.addr = value;
    } else if (key == "webServer.user") {
      s.user = value;
    } else if (key == "webServer.password") {
      s.password = value;
    } else if (key == "webServer.port") {
      int port = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
      // An integer, not a string of digits (frps itself would refuse that).
      portSet = !raw.starts_with('"') && !raw.starts_with('\'') && ec == std::errc() &&
                end == value.data() + value.size() && port > 0 && port <= 65535;
      s.port = portSet ? port : 0;
    }
  }
  if (!portSet) {
    return std::nullopt;
  }
  return s;
}

bool dashboardOnLoopback(std::string_view addr) {
  return addr.empty() || addr == "127.0.0.1" || base::equalFoldASCII(addr, "localhost") ||
         addr == "0.0.0.0" || addr == "::";
}

base::Result<ServerInfo> parseServerInfo(std::string_view body) {
  const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) {
    return base::fail(external("not a JSON object"));
  }
  ServerInfo info;
  info.clients = count(j, "clientCounts");
  info.connections = count(j, "curConns");
  info.trafficIn = count(j, "totalTrafficIn");
  info.trafficOut = count(j, "totalTrafficOut");
  auto types = j.find("proxyTypeCount");
  if (types != j.end() && types->is_object()) {
    // Sets every slot to zero, so a present object yields zeros rather than empty values for the
    // types it leaves out.
    info.proxies.fill(0);
    for (const auto& [type, n] : types->items()) {
      if (!n.is_number_unsigned()) {
        continue;
      }
      size_t i = 0;
      // The loop stops at the last index, so any type not in the list, and "other" itself, adds to
      // the "other" slot. Duplicate keys sum.
      while (i + 1 < kProxyTypes.size() && kProxyTypes[i] != type) {
        ++i;
      }
      *info.proxies[i] += n.get<uint64_t>();
    }
  }
  return info;
}

base::Result<ServerInfo> fetchServerInfo(const DashboardSettings& settings,
                                         std::chrono::steady_clock::time_point deadline) {
  // Checked before connecting, so the credentials are never sent to another host.
  if (!dashboardOnLoopback(settings.addr)) {
    return base::fail(external("address " + settings.addr + " is not this machine's loopback"));
  }
  auto fd = base::connectLoopback(settings.port, deadline);
  if (!fd) {
    return base::fail(external(fd.error().message()));
  }
  std::string request =
      "GET /api/serverinfo HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(settings.port) +
      "\r\nAccept: application/json\r\nConnection: close\r\n";
  if (!settings.user.empty() || !settings.password.empty()) {
    request +=
        "Authorization: Basic " + basicCredentials(settings.user, settings.password) + "\r\n";
  }
  request += "\r\n";
  for (size_t sent = 0; sent < request.size();) {
    if (auto w = base::waitFd(fd->get(), POLLOUT, deadline); !w) {
      return base::fail(external(w.error().message()));
    }
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error rather than a signal. EAGAIN and EINTR
    // go back to waiting, with nothing added to sent.
    const ssize_t n = ::send(fd->get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      return base::fail(external(std::strerror(errno)));
    }
    sent += n > 0 ? static_cast<size_t>(n) : 0;
  }
  std::string reply;
  char buf[4096];
  for (;;) {
    if (auto w = base::waitFd(fd->get(), POLLIN, deadline); !w) {
      return base::fail(external(w.error().message()));
    }
    // With Connection: close over HTTP/1.0, the body ends only when the server closes. Reading
    // therefore runs until EOF or the deadline.
    const ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n == 0) {
      break;
    }
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) {
        continue;
      }
      return base::fail(external(std::strerror(errno)));
    }
    reply.append(buf, static_cast<size_t>(n));
    // The check runs after appending, so the buffer can pass kMaxReply by at most one 4096-byte
    // read before failing.
    if (reply.size() > kMaxReply) {
      return base::fail(external("reply too large"));
    }
  }
  // "HTTP/1.x 200 OK", headers, a blank line, the body to the end (HTTP/1.0:
  // the server closes after it, without chunks).
  const size_t head = reply.find("\r\n\r\n");
  if (head == std::string::npos || !reply.starts_with("HTTP/1.") || reply.size() < 12) {
    return base::fail(external("malformed reply"));
  }
  // In "HTTP/1.1 200 OK" the code sits at offsets 9 to 11. The size check above keeps this
  // substring in range.
  const std::string_view status = std::string_view(reply).substr(9, 3);
  if (status != "200") {
    return base::fail(external("status " + std::string(status)));
  }
  // Skips the four bytes of the blank line. The body is not checked against any Content-Length.
  return parseServerInfo(std::string_view(reply).substr(head + 4));
}

}  // namespace agent::frps
