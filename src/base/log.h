#pragma once

#include <string_view>

namespace base {

// Writes one line to standard error, prefixed with the local date and time
// ("2025/03/14 09:30:15 "). Lines from several threads never interleave.
void logLine(std::string_view message);

}  // namespace base
