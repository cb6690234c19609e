#pragma once

#include <chrono>
#include <string>

namespace base {

using SysTime = std::chrono::system_clock::time_point;

// UTC, RFC 3339 with whole seconds and Z: "2025-03-14T09:30:15Z".
std::string rfc3339(SysTime t);
// UTC, RFC 3339 with up to nine fractional digits, trailing zeros dropped and
// no point when they are all zero: "2025-03-14T09:30:15.12Z".
std::string rfc3339Nano(SysTime t);
// From a struct timespec-like pair (seconds, nanoseconds since the epoch).
SysTime fromTimespec(long long sec, long nsec);

}  // namespace base
