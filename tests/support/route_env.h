#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/app.h"
#include "base/json.h"
#include "support/nginx_prefix.h"
#include "support/temp_dir.h"

// An App whose managed directory is the conf.d of a private real nginx (see
// nginx_prefix.h), for the route handlers' tests. Every -t and -T runs the
// real nginx; `-s reload` is a stand-in that succeeds, or fails while
// reload-fails exists, so no unit test starts a master that would bind the
// host's port 80.
namespace support {

class RouteEnv {
 public:
  // confDir: the managed directory the App starts with ("" = unknown).
  explicit RouteEnv(std::optional<std::string> confDir = std::nullopt);

  // A second App over the same directories on a host without nginx.
  std::unique_ptr<agent::App> serverWithoutNginx() const;

  std::string binary() const { return nginx.path("bin/nginx-test"); }
  std::string confDir() const { return nginx.confDir(); }
  std::string stateDir() const { return tmp.sub("state"); }
  std::string routeFile(const std::string& domain) const {
    return confDir() + "/zentrop-" + domain + ".conf";
  }
  // Makes every later `-s reload` fail (true) or succeed (false).
  void failReloads(bool fail) const;
  // The real configuration test of the current files; output gets nginx's.
  bool nginxAccepts(std::string* output = nullptr) const;

  agent::api::Reply put(const base::Json& body);
  using Handler = agent::api::Reply (agent::routes::Routes::*)(const agent::api::Request&);
  agent::api::Reply call(Handler h, std::vector<std::pair<std::string, std::string>> params = {},
                         std::string body = "");

  NginxPrefix nginx;
  TempDir tmp{"zentrop-routes"};
  std::unique_ptr<agent::App> server;
};

// The reply's body as JSON; a body that does not parse fails the test.
base::Json replyJson(const agent::api::Reply& r);

// The smallest route body: a domain and its upstream.
base::Json route(const std::string& domain, const std::string& upstream = "127.0.0.1:8080");
// j with every field of extra set over it.
base::Json with(base::Json j, const base::Json& extra);

// The version names kept for a route file, sorted (companions left out).
std::vector<std::string> versionNames(const std::string& routeFile);

}  // namespace support
