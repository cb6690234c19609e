/*
 * Builds App settings rooted in one directory and creates the App from them, turning a creation
 * failure into a test failure and a null result instead of an exception.
 */
#include "support/temp_server.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace support {

TempServerSettings tempServerSettings(const std::string& root) {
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
  // Created here so the private proc directory exists yet holds no process entries.
  std::filesystem::create_directories(s.paths.ProcDir);
  return s;
}

std::unique_ptr<agent::App> createTempServer(const TempServerSettings& s) {
  auto server = agent::App::createForTest(s.cfg, s.paths);
  EXPECT_TRUE(server.has_value()) << (server ? "" : server.error().message());
  // Null on failure, so callers must check before use.
  return server ? std::move(*server) : nullptr;
}

}  // namespace support
