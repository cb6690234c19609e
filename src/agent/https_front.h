#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace agent {

// The persisted state of a working HTTPS front.
struct HTTPSProxyState {
  int64_t Port = 0;
};

// The state file in dataDir; (state, true) only when it reads, decodes and
// holds a port greater than 0, else ({0}, false). Needs no lock.
std::pair<HTTPSProxyState, bool> readHTTPSProxyState(const std::string& dataDir);

}  // namespace agent
