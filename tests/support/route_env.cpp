/*
 * Builds an App over a private nginx prefix: the constructor writes a shell script as the nginx
 * binary, then points a temporary server at it and at the managed directory. The script appends
 * each argument list to runs.log, handles `-s` itself, failing only while reload-fails exists, and
 * hands every other call to the real nginx with the prefix, configuration and error log fixed.
 * failReloads creates or removes that marker; put and call build Requests and call the Routes
 * handlers directly.
 */
#include "support/route_env.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/process.h"
#include "support/temp_server.h"

namespace support {

RouteEnv::RouteEnv(std::optional<std::string> confDir) {
  const std::string p = nginx.dir();
  // Mode 0755 makes the script executable; each prefix path sits inside single quotes in the
  // script.
  writeFile(binary(),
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
                std::string(kRealNginx) + " -p '" + p + "/' -c '" + p + "/nginx.conf' -e '" + p +
                "/error.log' \"$@\"\n",
            0755);
  auto s = tempServerSettings(tmp.path());
  s.cfg.NginxBinary = binary();
  // Without an argument the prefix's conf.d is used; a given string, "" included, is passed as is.
  s.cfg.NginxConfDir = confDir.value_or(nginx.confDir());
  // Empty install paths and fixed dirs keep the App from finding an nginx or configuration of the
  // host.
  s.paths.NginxInstallPaths = {};
  s.paths.NginxFixedDirs = {};
  server = createTempServer(s);
}

std::unique_ptr<agent::App> RouteEnv::serverWithoutNginx() const {
  auto s = tempServerSettings(tmp.path());
  // A path under tmp that nothing creates, so this App finds no nginx binary.
  s.cfg.NginxBinary = tmp.sub("none/nginx");
  s.cfg.NginxConfDir = confDir();
  s.paths.NginxInstallPaths = {};
  return createTempServer(s);
}

void RouteEnv::failReloads(bool fail) const {
  if (fail) {
    writeFile(nginx.path("reload-fails"), "");
  } else {
    ::unlink(nginx.path("reload-fails").c_str());
  }
}

bool RouteEnv::nginxAccepts(std::string* output) const {
  base::RunResult r = base::runProgram({binary(), "-t"});
  if (output != nullptr) {
    *output = r.output;
  }
  return r.ok();
}

agent::api::Reply RouteEnv::put(const base::Json& body) {
  agent::api::Request req;
  req.method = "PUT";
  req.body = body.dump();
  return server->routes().putRoute(req);
}

agent::api::Reply RouteEnv::call(Handler h, std::vector<std::pair<std::string, std::string>> params,
                                 std::string body) {
  agent::api::Request req;
  req.params = std::move(params);
  req.body = std::move(body);
  // Calls the chosen handler on the server's Routes through the member pointer; method is left
  // unset.
  return (server->routes().*h)(req);
}

base::Json replyJson(const agent::api::Reply& r) {
  auto j = base::parseFirstValue(r.body);
  EXPECT_TRUE(j.has_value()) << r.body;
  return j ? *j : base::Json();
}

base::Json route(const std::string& domain, const std::string& upstream) {
  return {{"domain", domain}, {"upstream", upstream}};
}

base::Json with(base::Json j, const base::Json& extra) {
  // Only top-level keys are merged: with(route("a"), {{"upstream", "x"}}) replaces upstream and
  // keeps domain.
  for (auto it = extra.begin(); it != extra.end(); ++it) {
    j[it.key()] = it.value();
  }
  return j;
}

std::vector<std::string> versionNames(const std::string& routeFile) {
  std::vector<std::string> out;
  std::error_code ec;
  const auto p = std::filesystem::path(routeFile);
  // For "/d/x.conf" the directory is "/d/.x.conf.versions"; when it cannot be read, ec is set and
  // the list stays empty.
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

}  // namespace support
