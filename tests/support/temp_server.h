#pragma once

#include <memory>
#include <string>

#include "agent/app.h"

// An App whose every directory lies under one temporary root, so handler
// tests call methods directly and never touch the host's fixed paths.
namespace support {

struct TempServerSettings {
  agent::Config cfg;
  agent::HostPaths paths;
};

// Settings under root: token "t", data, certificate, state, TLS, unit and frps
// paths inside it, and an empty private /proc (so no host process is found).
// Callers adjust what their test is about (nginx, listen address, ...).
TempServerSettings tempServerSettings(const std::string& root);

// App::createForTest with the settings; a failure fails the test and gives null.
std::unique_ptr<agent::App> createTempServer(const TempServerSettings& s);

}  // namespace support
