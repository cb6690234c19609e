#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/unique_fd.h"

namespace base {

// Splits "host:port", "[host]:port" (IPv6 hosts in brackets) or ":port" with
// the usual rules; the host comes back without brackets. Errors (kInvalid):
// "address <hp>: missing port in address", "too many colons in address",
// "missing ']' in address", "unexpected '[' in address", "unexpected ']' in
// address".
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hp);

// Waits until fd is ready for events (poll(2) flags) or the deadline passes.
// Errors: "i/o timeout" (kExternal), or poll's own error.
Result<void> waitFd(int fd, short events, std::chrono::steady_clock::time_point deadline);

// A non-blocking TCP connection to 127.0.0.1:port, established by the
// deadline. Errors: socket's or connect's errno, "i/o timeout".
Result<UniqueFd> connectLoopback(int port, std::chrono::steady_clock::time_point deadline);

}  // namespace base
