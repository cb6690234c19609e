#pragma once

// Test-only: a Server whose every directory lies under one temporary root, so
// handler tests call methods directly and never touch the host's fixed paths.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "agent/app.h"

namespace agent::testing {

struct TempServerSettings {
  Config cfg;
  HostPaths paths;
};

// Settings under root: token "t", data, certificate, state, TLS, unit and frps
// paths inside it, and an empty private /proc (so no host process is found).
// Callers adjust what their test is about (nginx, listen address, ...).
inline TempServerSettings tempServerSettings(const std::string& root) {
  TempServerSettings s;
  s.cfg.Token = "t";
  s.cfg.DataDir = root + "/data";
  s.cfg.CertsDir = root + "/certs";
  s.cfg.FrpsBinary = root + "/bin/frps";
  s.cfg.FrpsConfigPath = root + "/etc/frp/frps.toml";
  s.paths.StateDir = root + "/state";
  s.paths.TlsDir = root + "/tls";
  s.paths.FrpsUnitPath = root + "/systemd/frps.service";
  s.paths.ProcDir = root + "/proc";
  std::filesystem::create_directories(s.paths.ProcDir);
  return s;
}

// App::createForTest with the settings; a failure fails the test and gives null.
inline std::unique_ptr<App> createTempServer(const TempServerSettings& s) {
  auto server = App::createForTest(s.cfg, s.paths);
  EXPECT_TRUE(server.has_value()) << (server ? "" : server.error().message());
  return server ? std::move(*server) : nullptr;
}

}  // namespace agent::testing
