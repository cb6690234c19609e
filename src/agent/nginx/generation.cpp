/*
 * Writes, recognises and queries a small loopback nginx server block that returns one value, so
 * the agent can ask a running nginx which of its changes it loaded. renderGenerationServer is the
 * single format: parseGenerationServer accepts text only if rendering its port and value again
 * gives the same bytes. fetchGeneration reads the value back over HTTP, and pickGenerationPort
 * finds a free loopback port for the block.
 */
#include "agent/nginx/generation.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "agent/config.h"
#include "base/crypto.h"
#include "base/net.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace agent::nginx {

namespace {

constexpr std::string_view kListenLead = "    listen 127.0.0.1:";
constexpr std::string_view kReturnLead = "        return 200 \"";
// Values are 1 to 64 characters of digits and lowercase letters; the same check applies to what is
// parsed from the file and to what is read back over HTTP.
constexpr size_t kValueMax = 64;
constexpr size_t kReplyMax = 4096;

bool plainValue(std::string_view v) {
  if (v.empty() || v.size() > kValueMax) {
    return false;
  }
  for (char c : v) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string renderGenerationServer(int port, std::string_view value) {
  std::string out(kManagedMarker);
  out += "# The agent reads here which of its changes nginx runs.\n";
  out += "server {\n";
  out.append(kListenLead).append(std::to_string(port)).append(";\n");
  out += "    server_name zentrop-agent-generation.invalid;\n";
  out += "    access_log off;\n";
  out.append("    location = ").append(kGenerationPath).append(" {\n");
  // parseGenerationServer finds the value again by this exact lead and the closing "\";".
  out.append(kReturnLead).append(value).append("\";\n");
  out += "    }\n";
  out += "    location / {\n";
  out += "        return 404;\n";
  out += "    }\n";
  out += "}\n";
  return out;
}

std::optional<GenerationFile> parseGenerationServer(std::string_view text) {
  GenerationFile f;
  for (std::string_view line : base::split(text, '\n')) {
    if (line.starts_with(kListenLead) && line.ends_with(";")) {
      std::string_view digits = line.substr(kListenLead.size());
      digits.remove_suffix(1);
      // The port must be only digits up to the ';'; any other character rejects the whole file.
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), f.port);
      if (ec != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;
      }
    } else if (line.starts_with(kReturnLead) && line.ends_with("\";")) {
      f.value = std::string(line.substr(kReturnLead.size(), line.size() - kReturnLead.size() - 2));
    }
  }
  // Rendering again and comparing the whole text rejects any edit or extra line, so only text
  // exactly as renderGenerationServer writes it is accepted.
  if (f.port <= 0 || f.port > 65535 || !plainValue(f.value) ||
      renderGenerationServer(f.port, f.value) != text) {
    return std::nullopt;
  }
  return f;
}

std::string newGenerationValue() { return base::hexLower(base::randomBytes(8)); }

// All waits share one deadline, so timeout bounds connecting, sending and reading together.
std::optional<std::string> fetchGeneration(int port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto fd = base::connectLoopback(port, deadline);
  if (!fd) {
    return std::nullopt;
  }
  const std::string request = "GET " + std::string(kGenerationPath) +
                              " HTTP/1.0\r\nHost: zentrop-agent-generation.invalid\r\n\r\n";
  std::string_view rest = request;
  while (!rest.empty()) {
    if (!base::waitFd(fd->get(), POLLOUT, deadline)) {
      return std::nullopt;
    }
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE; a partial send resumes
    // where it stopped.
    const ssize_t n = ::send(fd->get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    }
    if (n <= 0) {
      return std::nullopt;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  std::string reply;
  char buf[1024];
  // HTTP/1.0 lets the server close after replying, so reading stops at end of stream, or once 4096
  // bytes or more have arrived.
  while (reply.size() < kReplyMax) {
    if (!base::waitFd(fd->get(), POLLIN, deadline)) {
      return std::nullopt;
    }
    const ssize_t n = ::recv(fd->get(), buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    }
    if (n < 0) {
      return std::nullopt;
    }
    if (n == 0) {
      break;
    }
    reply.append(buf, static_cast<size_t>(n));
  }
  const size_t body = reply.find("\r\n\r\n");
  // Bytes 9 to 11 hold the status code, as in "HTTP/1.1 200 OK". The body starts after the first
  // blank line and must pass plainValue once trimmed.
  if (!reply.starts_with("HTTP/1.") || reply.size() < 12 || reply.compare(9, 3, "200") != 0 ||
      body == std::string::npos) {
    return std::nullopt;
  }
  std::string value(base::trimSpace(std::string_view(reply).substr(body + 4)));
  if (!plainValue(value)) {
    return std::nullopt;
  }
  return value;
}

// Returns the first port in the range that binds on 127.0.0.1. The socket closes again on return,
// so the port is known to be free only at that moment. Returns 0 when no port binds or no socket
// can be made.
int pickGenerationPort() {
  for (int port = kGenerationPortFirst; port < kGenerationPortFirst + kGenerationPorts; ++port) {
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
      return 0;
    }
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) {
      return port;
    }
  }
  return 0;
}

}  // namespace agent::nginx
