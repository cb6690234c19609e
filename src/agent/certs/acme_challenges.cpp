/*
 * Serves HTTP-01 challenges through nginx. publish refuses any token outside base64url before
 * anything is written, then place does all of its writes in one nginx::Change. It writes the key
 * authorizations into the challenge directory and adds the challenge location to old route files.
 * It also writes one challenge-only server for names that no route and no other port-80 server
 * answers. nginx is reloaded only when a server or route file changed; token files alone are just
 * committed. withdraw undoes this with serverFile_, the state it shares with place.
 * removeChallengeLeftovers clears what an interrupted order left. servesOnPort80 scans
 * configuration tokens to decide which names are already taken.
 */
#include "agent/certs/acme_challenges.h"

#include <algorithm>

#include "agent/config.h"
#include "agent/nginx/change.h"
#include "agent/nginx/conf_tokens.h"
#include "agent/nginx/dump.h"
#include "agent/nginx/nginx.h"
#include "agent/routes/basic_auth.h"
#include "agent/routes/route_render.h"
#include "base/file.h"
#include "base/log.h"
#include "base/text.h"
#include "fsutil/mkdir.h"

namespace agent::certs {

namespace {

// Tokens come from the CA and become file names: only the base64url
// alphabet, so none can climb out of the challenge directory.
bool validToken(std::string_view token) {
  // A token has no '.' or '/', so pathJoin(dir, token) stays inside dir. Tokens are also limited
  // to 1 to 128 characters.
  return !token.empty() && token.size() <= 128 &&
         token.find_first_not_of(
             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
             std::string_view::npos;
}

// The challenge-only server of the names of an order that no route serves.
std::string challengeServer(const std::vector<std::string>& names, std::string_view challengeDir) {
  std::string out(kManagedMarker);
  out.append("server {\n    listen 80;\n    server_name");
  for (const std::string& n : names) {
    out.append(" ").append(n);
  }
  out.append(";\n    location ^~ /.well-known/acme-challenge/ {\n        alias ");
  out.append(challengeDir).append("/;\n        default_type text/plain;\n    }\n");
  out.append("    location / {\n        return 404;\n    }\n}\n");
  return out;
}

// The port of a listen directive's address: "80", "*:80", "[::]:80",
// "127.0.0.1" (80 by default); 0 for a UNIX socket.
int listenPort(std::string_view addr) {
  if (addr.starts_with("unix:")) {
    return 0;
  }
  std::string_view port;
  if (addr.find_first_not_of("0123456789") == std::string_view::npos) {
    port = addr;
  } else if (addr.starts_with('[')) {
    const size_t close = addr.find("]:");
    port = close == std::string_view::npos ? "80" : addr.substr(close + 2);
  } else if (const size_t colon = addr.rfind(':'); colon != std::string_view::npos) {
    port = addr.substr(colon + 1);
  } else {
    port = "80";
  }
  long long n = 0;
  // Text that does not parse, or a port outside 1..65535, gives 0, which is never taken as 80.
  return base::parseInt64(port, &n) && n > 0 && n < 65536 ? static_cast<int>(n) : 0;
}

}  // namespace

// Keeps a frame per open block; only a block opened by the lone statement "server {" is a server.
// A location inside a server therefore pushes its own non-server frame, and its directives never
// touch the server's flags. A server is judged when its "}" closes it, and the first match
// returns.
bool servesOnPort80(std::string_view body, std::string_view name) {
  const std::string want = base::toLower(name);
  struct Frame {
    bool server = false;
    bool named = false;
    bool listens = false;
    bool port80 = false;
  };
  std::vector<Frame> frames;
  std::vector<std::string> stmt;
  for (nginx::ConfToken& t : nginx::tokenizeConf(body)) {
    switch (t.kind) {
      case nginx::TokenKind::kWord:
        stmt.push_back(std::move(t.text));
        break;
      case nginx::TokenKind::kBlockStart:
        // "upstream u {" has two words, so it is no server. Its "server a.example:80;" ends at a
        // semicolon and opens no block.
        frames.push_back({.server = stmt.size() == 1 && stmt[0] == "server"});
        stmt.clear();
        break;
      case nginx::TokenKind::kBlockEnd:
        // A stray "}" with no open block is ignored rather than popping nothing.
        if (!frames.empty()) {
          const Frame f = frames.back();
          frames.pop_back();
          // Without a listen directive a server listens on port 80.
          if (f.server && f.named && (f.port80 || !f.listens)) {
            return true;
          }
        }
        stmt.clear();
        break;
      case nginx::TokenKind::kSemicolon:
        // Only statements directly inside a server count, and a lone "listen;" or "server_name;"
        // without a value is skipped.
        if (!frames.empty() && frames.back().server && stmt.size() >= 2) {
          Frame& f = frames.back();
          if (stmt[0] == "listen") {
            f.listens = true;
            f.port80 = f.port80 || listenPort(stmt[1]) == 80;
          } else if (stmt[0] == "server_name") {
            for (size_t i = 1; i < stmt.size(); ++i) {
              // Exact match apart from case: a wildcard or regex server_name is compared as
              // literal text and never matches a plain name.
              f.named = f.named || base::toLower(stmt[i]) == want;
            }
          }
        }
        stmt.clear();
        break;
    }
  }
  // A server block left unclosed at the end of body is never judged.
  return false;
}

std::string challengeServerFileName(std::string_view domain) {
  // The domain is used as given. removeChallengeLeftovers finds these files by the same prefix and
  // the ".conf" suffix.
  return "zentropagent-acme-" + std::string(domain) + ".conf";
}

// Scans the challenge directory and, when nginx's directory is known, its challenge-only server
// files. It returns without opening a change when there is nothing to remove. One failed removal
// is logged and the others still go.
void removeChallengeLeftovers(nginx::Nginx& nginx, const std::string& stateDir) {
  // No order runs, so whatever the challenge directory holds and every
  // challenge-only server are left over; their names are the agent's own.
  std::vector<std::string> tokens;
  const std::string dir = acmeChallengeDir(stateDir);
  if (auto entries = base::listDir(dir)) {
    for (const base::DirEntry& e : *entries) {
      if (!e.isDir) {
        tokens.push_back(base::pathJoin(dir, e.name));
      }
    }
  }
  std::vector<std::string> servers;
  const std::string conf = nginx.confDir().current();
  // When the configuration directory is unknown, no server files are looked for.
  if (!conf.empty()) {
    if (auto entries = base::listDir(conf)) {
      for (const base::DirEntry& e : *entries) {
        if (!e.isDir && base::startsWith(e.name, "zentropagent-acme-") &&
            base::endsWith(e.name, ".conf")) {
          servers.push_back(base::pathJoin(conf, e.name));
        }
      }
    }
  }
  if (tokens.empty() && servers.empty()) {
    return;
  }
  nginx::Change change(nginx);
  for (const std::vector<std::string>* paths : {&tokens, &servers}) {
    for (const std::string& p : *paths) {
      if (auto r = change.remove(p); !r) {
        base::logLine("删除遗留的 ACME 验证文件失败: " + r.error().message());
      }
    }
  }
  // Token files alone need no reload: only removing a server changes what nginx serves. A failed
  // apply logs and skips the summary line.
  if (servers.empty()) {
    change.commit();
  } else if (auto r = change.apply(); !r) {
    base::logLine("删除遗留的 ACME 验证站点失败: " + r.error().message());
    return;
  }
  base::logLine("已删除上次中断的 ACME 订单遗留的 " + std::to_string(tokens.size()) +
                " 个验证文件和 " + std::to_string(servers.size()) + " 个验证站点");
}

// Names with a route, and repeats of a name already kept, are skipped first. A name is then
// dropped when any file other than own serves it on port 80, so the order's own server file, from
// an earlier publish or a leftover, never blocks its own names.
std::vector<std::string> challengeServerNames(
    const std::vector<std::string>& names,
    const std::function<bool(const std::string& domain)>& hasRoute, const nginx::DumpInfo* view,
    std::string_view own) {
  std::vector<std::string> out;
  for (const std::string& name : names) {
    if ((hasRoute && hasRoute(name)) || std::find(out.begin(), out.end(), name) != out.end()) {
      continue;
    }
    bool taken = false;
    if (view != nullptr) {
      for (size_t i : view->filesNaming(name)) {
        const nginx::DumpFile& f = view->parts[i];
        // own is compared as a whole path string, so it must be built the same way as the paths in
        // the dump.
        taken = taken || (f.path != own && servesOnPort80(view->body(f), name));
      }
    }
    if (!taken) {
      out.push_back(name);
    }
  }
  return out;
}

// dir_ is built from stateDir_ after the move; this works because stateDir_ is declared before
// dir_. routes_ is a reference, so the ChallengeRoutes passed in must outlive this object.
NginxChallenges::NginxChallenges(nginx::Nginx& nginx, std::string stateDir,
                                 std::vector<std::string> names, const ChallengeRoutes& routes)
    : nginx_(nginx),
      stateDir_(std::move(stateDir)),
      dir_(acmeChallengeDir(stateDir_)),
      names_(std::move(names)),
      routes_(routes) {}

base::Result<void> NginxChallenges::publish(
    const std::vector<std::pair<std::string, std::string>>& files) {
  // Every token is checked before place runs, so one bad token leaves nothing written.
  for (const auto& [token, keyAuth] : files) {
    if (!validToken(token)) {
      return base::fail(base::Error::external("ACME challenge token " + token + " refused"));
    }
  }
  bool inForce = false;
  auto placed = place(files, &inForce);
  if (!placed && inForce) {
    // No running master could be told: the files stay for nginx's next
    // start, and no withdrawal follows a failed publication, so they go now.
    std::vector<std::string> tokens;
    for (const auto& [token, keyAuth] : files) {
      tokens.push_back(token);
    }
    // place keeps serverFile_ set when the change is in force, so this withdraw also removes the
    // challenge-only server it wrote.
    withdraw(tokens);
  }
  return placed;
}

base::Result<void> NginxChallenges::place(
    const std::vector<std::pair<std::string, std::string>>& files, bool* inForce) {
  std::shared_ptr<const nginx::DumpInfo> view = nginx_.view();
  // With no view of nginx's configuration, group_ is "" for the directories and files below.
  group_ = view ? nginxWorkerGroup(view->text) : "";
  if (auto r = fsutil::MkdirAll(dir_, 0750); !r) {
    return r;
  }
  // The directory is made first, and both it and the state directory above it get group_ before
  // any 0640 token file is written with that group.
  for (const std::string& p : {stateDir_, dir_}) {
    if (auto r = shareWithGroup(p, group_); !r) {
      return r;
    }
  }
  nginx::Change change(nginx_);
  for (const auto& [token, keyAuth] : files) {
    if (auto r = change.write(base::pathJoin(dir_, token), keyAuth, 0640, group_); !r) {
      return r;
    }
  }
  // A routed name is answered by its route, which an earlier release may
  // have written without the challenge location.
  size_t upgraded = 0;
  // Computed once and reused as challengeServerNames's hasRoute, so the route upgrade and the
  // server's name list agree on which names are routed.
  std::vector<std::string> routed;
  for (const std::string& n : names_) {
    if (routes_.hasRoute && routes_.hasRoute(n)) {
      routed.push_back(n);
    }
  }
  if (!routed.empty() && routes_.addChallengeLocations) {
    auto n = routes_.addChallengeLocations(change, routed);
    if (!n) {
      return base::fail(n.error().wrap("adding the challenge location to route files"));
    }
    // A rewritten route file also needs the reload below, even when no server file is written.
    upgraded = *n;
  }
  // With no names the file name is "", but then no name is served and no file is written.
  const std::string fileName = names_.empty() ? "" : challengeServerFileName(names_.front());
  const std::string conf = nginx_.confDir().current();
  // own is built from the current directory to match the dump's paths; the file itself is written
  // to the resolved directory.
  const std::string own = conf.empty() ? "" : base::pathJoin(conf, fileName);
  const std::vector<std::string> served = challengeServerNames(
      names_,
      [&](const std::string& n) {
        return std::find(routed.begin(), routed.end(), n) != routed.end();
      },
      view.get(), own);
  if (!served.empty()) {
    auto resolved = nginx_.confDir().resolve();
    if (!resolved) {
      return base::fail(resolved.error());
    }
    serverFile_ = base::pathJoin(*resolved, fileName);
    if (auto r = change.write(serverFile_, challengeServer(served, dir_), 0644); !r) {
      // Cleared so that withdraw does not try to remove a file that was never written.
      serverFile_.clear();
      return r;
    }
  }
  // Existing challenge locations already alias the directory, so new token files need no reload.
  if (serverFile_.empty() && upgraded == 0) {
    change.commit();
    return {};
  }
  auto applied = change.apply();
  *inForce = change.inForce();
  // When the change was put back, no server file stands. serverFile_ is kept only when the change
  // stays in force, for withdraw to remove.
  if (!applied && !*inForce) {
    serverFile_.clear();
  }
  return applied;
}

void NginxChallenges::withdraw(const std::vector<std::string>& tokens) {
  nginx::Change change(nginx_);
  for (const std::string& token : tokens) {
    // Invalid tokens are skipped, since publish never wrote them.
    if (validToken(token)) {
      if (auto r = change.remove(base::pathJoin(dir_, token)); !r) {
        base::logLine("删除 ACME 验证文件失败: " + r.error().message());
      }
    }
  }
  // Without a challenge-only server nothing nginx serves changes, so no reload follows. Otherwise
  // the server's removal is applied so nginx stops answering for it. Errors are only logged, as
  // the sink's withdraw returns nothing.
  if (serverFile_.empty()) {
    change.commit();
    return;
  }
  if (auto r = change.remove(serverFile_); !r) {
    base::logLine("删除 ACME 验证站点失败: " + r.error().message());
  }
  if (auto r = change.apply(); !r) {
    base::logLine("删除 ACME 验证站点失败: " + r.error().message());
  }
}

}  // namespace agent::certs
