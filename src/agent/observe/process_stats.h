#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace agent::observe {

// The agent process's own figures, read from procDir/self.
struct ProcessStats {
  std::optional<uint64_t> residentBytes;
  std::optional<uint64_t> openFds;
};
ProcessStats readProcessStats(const std::string& procDir = "/proc");

// The resident set in bytes from the text of /proc/<pid>/statm (its second
// field, in pages of pageSize bytes); nullopt when the text is malformed.
// Pure.
std::optional<uint64_t> parseStatmResident(std::string_view statm, uint64_t pageSize);

}  // namespace agent::observe
