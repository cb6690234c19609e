#pragma once

#include <string>

namespace agent {

// The configured executable if usable, else the executable of a running nginx
// process found under procDir, else "". An empty configured value performs
// only the process lookup.
std::string nginxBinaryPath(const std::string& configured, const std::string& procDir = "/proc");

// A process named exactly nginx runs.
bool nginxRunning(const std::string& procDir = "/proc");

// What nginx -v reports after "nginx version: ", or its whole trimmed output.
std::string nginxVersion(const std::string& path);

}  // namespace agent
