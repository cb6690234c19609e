#pragma once

#include <string_view>

#include "base/error.h"

namespace base {

// Tells the service manager about a state change ("READY=1", "STOPPING=1")
// with one datagram to the unix socket named by $NOTIFY_SOCKET, as systemd's
// Type=notify services do. A name that starts with '@' is in the abstract
// namespace. Without the variable (not started by a service manager, or one
// that does not listen) nothing is sent and the result is success.
Result<void> notifyServiceManager(std::string_view state);

// Sends state to the datagram socket at socketName: an absolute path, or
// '@' followed by an abstract-namespace name. Errors: an unusable name
// (kInvalid) or the failed socket call.
Result<void> notifySocket(std::string_view socketName, std::string_view state);

}  // namespace base
