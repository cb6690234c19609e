#pragma once

#include <string>

#include "base/error.h"

// Secrets the agent is given in files or its environment, kept away from
// other users and from child processes.
namespace base {

// The contents of the secret file at path, white space trimmed. The file must
// be a regular file (a symbolic link is refused), owned by root or by the
// user the agent runs as, readable by its owner alone (mode 0600 or
// stricter), at most 4 KiB and not blank. Errors: kNotFound and
// kPermission from opening it; kInvalid for the rules above, the text
// saying which and how to mend it.
Result<std::string> readSecretFile(const std::string& path);

// Removes the variable name from the process's environment, so no child
// started later inherits it, and first overwrites its value where it lies
// (the process's initial environment block included, which
// /proc/PID/environ shows). Call it before any thread or child exists.
void dropFromEnvironment(const char* name);

}  // namespace base
