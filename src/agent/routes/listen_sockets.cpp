/*
 * Turns nginx `listen` arguments into one comparable socket string, and collects each server
 * block's sockets and names from a configuration text. listenSocket sends the host part to ipv4 or
 * ipv6, which round-trip literals through inet_pton/inet_ntop and otherwise fall back to
 * lower-cased text; port strips leading zeros. serverBlocks walks the tokens of
 * nginx::tokenizeConf and tracks brace depth, so only directives directly inside a server block
 * count. socketsServing keeps the blocks naming a host and merges their sockets into one sorted,
 * distinct list.
 */
#include "agent/routes/listen_sockets.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "agent/nginx/conf_tokens.h"
#include "base/text.h"

namespace agent {

namespace {

constexpr std::string_view kDefaultPort = "80";
constexpr std::string_view kWildcard = "0.0.0.0";

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A port as a number written without leading zeros; other text as it is.
std::string port(std::string_view p) {
  // At most five digits always fit stoul, so the conversion cannot throw here; "080" becomes "80",
  // while "123456" or "http" stays as written.
  if (p.size() > 5 || !allDigits(p)) {
    return std::string(p);
  }
  return std::to_string(std::stoul(std::string(p)));
}

std::string ipv4(std::string_view host) {
  if (host == "*" || host.empty()) {
    return std::string(kWildcard);
  }
  const std::string lower = base::toLower(host);
  if (lower == "localhost") {
    return "127.0.0.1";
  }
  in_addr a;
  char out[INET_ADDRSTRLEN];
  // A valid IPv4 literal comes back in canonical dotted form; anything else, such as a host name,
  // is returned lower-cased.
  if (::inet_pton(AF_INET, lower.c_str(), &a) == 1 &&
      ::inet_ntop(AF_INET, &a, out, sizeof out) != nullptr) {
    return out;
  }
  return lower;
}

std::string ipv6(std::string_view host) {
  const std::string lower = base::toLower(host);
  in6_addr a;
  char out[INET6_ADDRSTRLEN];
  // The round trip shortens the address, e.g. "0:0:0:0:0:0:0:1" becomes "::1"; non-literals stay
  // lower-cased.
  if (::inet_pton(AF_INET6, lower.c_str(), &a) == 1 &&
      ::inet_ntop(AF_INET6, &a, out, sizeof out) != nullptr) {
    return out;
  }
  return lower;
}

}  // namespace

std::string listenSocket(std::string_view arg) {
  // Unix socket paths keep their case and get no port.
  if (base::startsWith(arg, "unix:")) {
    return std::string(arg);
  }
  if (base::startsWith(arg, "[")) {
    const size_t close = arg.find(']');
    // Without a closing bracket the argument is returned unchanged.
    if (close == std::string_view::npos) {
      return std::string(arg);
    }
    std::string_view rest = arg.substr(close + 1);
    // Text after "]" counts as a port only after a colon, so "[::1]" becomes "[::1]:80".
    const std::string p =
        base::startsWith(rest, ":") ? port(rest.substr(1)) : std::string(kDefaultPort);
    return "[" + ipv6(arg.substr(1, close - 1)) + "]:" + p;
  }
  if (allDigits(arg)) {
    return std::string(kWildcard) + ":" + port(arg);
  }
  // The last colon splits host from port, so "*:80" gives host "*" and port "80".
  const size_t colon = arg.rfind(':');
  if (colon == std::string_view::npos) {
    return ipv4(arg) + ":" + std::string(kDefaultPort);
  }
  return ipv4(arg.substr(0, colon)) + ":" + port(arg.substr(colon + 1));
}

std::vector<ServerBlock> serverBlocks(std::string_view text) {
  std::vector<ServerBlock> out;
  const std::vector<nginx::ConfToken> tokens = nginx::tokenizeConf(text);
  // The depth of each open block, and the depth of the server block open
  // now (0: none). Directives count only directly inside a server block.
  int depth = 0;
  int serverDepth = 0;
  // The words of the directive being read.
  std::vector<std::string_view> words;
  for (const nginx::ConfToken& t : tokens) {
    switch (t.kind) {
      case nginx::TokenKind::kWord:
        words.push_back(t.text);
        // Words skip the clear below, so they accumulate until a `;`, `{` or `}` ends the
        // directive.
        continue;
      case nginx::TokenKind::kBlockStart:
        ++depth;
        if (serverDepth == 0 && words.size() == 1 && words[0] == "server") {
          serverDepth = depth;
          out.emplace_back();
        }
        break;
      case nginx::TokenKind::kBlockEnd:
        // Only the server block's own closing brace gives a listen-less block nginx's default
        // socket; location braces close at a deeper depth.
        if (depth == serverDepth && serverDepth > 0) {
          if (out.back().sockets.empty()) {
            out.back().sockets.push_back(std::string(kWildcard) + ":" + std::string(kDefaultPort));
          }
          serverDepth = 0;
        }
        // The clamp keeps a stray "}" from driving depth below zero.
        depth = std::max(0, depth - 1);
        break;
      case nginx::TokenKind::kSemicolon:
        // Equal depth excludes directives inside nested blocks such as location.
        if (serverDepth > 0 && depth == serverDepth && !words.empty()) {
          if (words[0] == "listen" && words.size() > 1) {
            // Only the first argument names the socket; in "listen 80 default_server" that is
            // "80".
            out.back().sockets.push_back(listenSocket(words[1]));
          } else if (words[0] == "server_name") {
            for (size_t i = 1; i < words.size(); ++i) {
              out.back().names.push_back(base::toLower(words[i]));
            }
          }
        }
        break;
    }
    words.clear();
  }
  // A block the text leaves open (nginx refuses it) still counts.
  if (serverDepth > 0 && out.back().sockets.empty()) {
    out.back().sockets.push_back(std::string(kWildcard) + ":" + std::string(kDefaultPort));
  }
  return out;
}

std::vector<std::string> socketsServing(std::string_view text, std::string_view name) {
  const std::string want = base::toLower(name);
  std::vector<std::string> out;
  // The temporary vector lives through the loop, so its sockets can be moved out instead of
  // copied.
  for (ServerBlock& b : serverBlocks(text)) {
    if (std::find(b.names.begin(), b.names.end(), want) != b.names.end()) {
      std::move(b.sockets.begin(), b.sockets.end(), std::back_inserter(out));
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace agent
