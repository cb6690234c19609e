#pragma once

// Test-only: a Server whose managed directory is the conf.d of a private real
// nginx (see tests/support/nginx_prefix.h). Every -t and -T runs the real nginx;
// `-s reload` is a stand-in that succeeds, or fails while reload-fails exists,
// so no unit test starts a master that would bind the host's port 80.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/app.h"
#include "agent/testing/temp_server.h"
#include "base/json.h"
#include "base/process.h"
#include "support/nginx_prefix.h"
#include "support/temp_dir.h"

namespace agent::testing {

class RouteEnv {
 public:
  // confDir: the managed directory the Server starts with ("" = unknown).
  explicit RouteEnv(std::optional<std::string> confDir = std::nullopt) {
    const std::string p = nginx.dir();
    support::writeFile(binary(),
                       "#!/bin/sh\n"
                       "printf '%s\\n' \"$*\" >> '" +
                           p +
                           "/runs.log'\n"
                           "if [ \"$1\" = -s ]; then\n"
                           "  if [ -e '" +
                           p +
                           "/reload-fails' ]; then\n"
                           "    echo 'nginx: [error] invalid PID number \"\" in \"" +
                           p +
                           "/nginx.pid\"' >&2\n"
                           "    exit 1\n"
                           "  fi\n"
                           "  exit 0\n"
                           "fi\n"
                           "exec " +
                           std::string(support::kRealNginx) + " -p '" + p + "/' -c '" + p +
                           "/nginx.conf' -e '" + p + "/error.log' \"$@\"\n",
                       0755);
    auto s = testing::tempServerSettings(tmp.path());
    s.cfg.NginxBinary = binary();
    s.cfg.NginxConfDir = confDir.value_or(nginx.confDir());
    s.paths.NginxInstallPaths = {};
    s.paths.NginxFixedDirs = {};
    server = testing::createTempServer(s);
  }

  // A second Server over the same directories on a host without nginx.
  std::unique_ptr<App> serverWithoutNginx() const {
    auto s = testing::tempServerSettings(tmp.path());
    s.cfg.NginxBinary = tmp.sub("none/nginx");
    s.cfg.NginxConfDir = confDir();
    s.paths.NginxInstallPaths = {};
    return testing::createTempServer(s);
  }

  std::string binary() const { return nginx.path("bin/nginx-test"); }
  std::string confDir() const { return nginx.confDir(); }
  std::string stateDir() const { return tmp.sub("state"); }
  std::string routeFile(const std::string& domain) const {
    return confDir() + "/zentrop-" + domain + ".conf";
  }
  void failReloads(bool fail) const {
    if (fail) {
      support::writeFile(nginx.path("reload-fails"), "");
    } else {
      ::unlink(nginx.path("reload-fails").c_str());
    }
  }
  // The real configuration test of the current files.
  bool nginxAccepts(std::string* output = nullptr) const {
    base::RunResult r = base::runProgram({binary(), "-t"});
    if (output != nullptr) {
      *output = r.output;
    }
    return r.ok();
  }

  api::Reply put(const base::Json& body) {
    api::Request req;
    req.method = "PUT";
    req.body = body.dump();
    return server->routes().putRoute(req);
  }
  using Handler = api::Reply (routes::Routes::*)(const api::Request&);
  api::Reply call(Handler h, std::vector<std::pair<std::string, std::string>> params = {},
                  std::string body = "") {
    api::Request req;
    req.params = std::move(params);
    req.body = std::move(body);
    return (server->routes().*h)(req);
  }

  support::NginxPrefix nginx;
  support::TempDir tmp{"zentrop-routes"};
  std::unique_ptr<App> server;
};

inline base::Json replyJson(const api::Reply& r) {
  auto j = base::parseFirstValue(r.body);
  EXPECT_TRUE(j.has_value()) << r.body;
  return j ? *j : base::Json();
}

inline bool pathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

inline std::vector<std::string> versionNames(const std::string& routeFile) {
  std::vector<std::string> out;
  std::error_code ec;
  const auto p = std::filesystem::path(routeFile);
  const auto dir = p.parent_path() / ("." + p.filename().string() + ".versions");
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    // Hidden entries are the versions' companions, never versions.
    if (!e.path().filename().string().starts_with(".")) {
      out.push_back(e.path().filename());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace agent::testing
