#include "agent/certs/acme_challenges.h"

#include "agent/config.h"
#include "agent/nginx/change.h"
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
  return !token.empty() && token.size() <= 128 &&
         token.find_first_not_of(
             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
             std::string_view::npos;
}

// The challenge-only server of a domain without a route; its file name is
// outside the routes' "zentrop-" prefix, so no listing takes it for a route.
std::string challengeServer(std::string_view domain, std::string_view challengeDir) {
  std::string out(kManagedMarker);
  out.append("server {\n    listen 80;\n    server_name ").append(domain).append(";\n");
  out.append("    location ^~ /.well-known/acme-challenge/ {\n        alias ");
  out.append(challengeDir).append("/;\n        default_type text/plain;\n    }\n");
  out.append("    location / {\n        return 404;\n    }\n}\n");
  return out;
}

}  // namespace

NginxChallenges::NginxChallenges(nginx::Nginx& nginx, std::string stateDir, std::string domain,
                                 bool ownServer)
    : nginx_(nginx),
      stateDir_(std::move(stateDir)),
      dir_(acmeChallengeDir(stateDir_)),
      domain_(std::move(domain)),
      ownServer_(ownServer) {}

base::Result<void> NginxChallenges::publish(
    const std::vector<std::pair<std::string, std::string>>& files) {
  auto dump = nginx_.dump();
  group_ = dump ? nginxWorkerGroup(*dump) : "";
  if (auto r = fsutil::MkdirAll(dir_, 0750); !r) {
    return r;
  }
  for (const std::string& p : {stateDir_, dir_}) {
    if (auto r = shareWithGroup(p, group_); !r) {
      return r;
    }
  }
  if (ownServer_) {
    auto conf = nginx_.confDir().resolve();
    if (!conf) {
      return base::fail(conf.error());
    }
    serverFile_ = base::pathJoin(*conf, "zentropagent-acme-" + domain_ + ".conf");
  }
  nginx::Change change(nginx_);
  for (const auto& [token, keyAuth] : files) {
    if (!validToken(token)) {
      return base::fail(base::Error::external("ACME challenge token " + token + " refused"));
    }
    if (auto r = change.write(base::pathJoin(dir_, token), keyAuth, 0640, group_); !r) {
      return r;
    }
  }
  if (serverFile_.empty()) {
    change.commit();
    return {};
  }
  if (auto r = change.write(serverFile_, challengeServer(domain_, dir_), 0644); !r) {
    return r;
  }
  return change.apply();
}

void NginxChallenges::withdraw(const std::vector<std::string>& tokens) {
  nginx::Change change(nginx_);
  for (const std::string& token : tokens) {
    if (validToken(token)) {
      if (auto r = change.remove(base::pathJoin(dir_, token)); !r) {
        base::logLine("删除 ACME 验证文件失败: " + r.error().message());
      }
    }
  }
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
