#pragma once

#include <string>
#include <vector>

#include "base/process.h"

namespace base {

// One bind mount: source (a file or directory) shown at target.
struct BindMount {
  std::string source;
  std::string target;
};

// Runs a program like runProgram (argument vector, PATH lookup, standard
// input from /dev/null, standard output and standard error captured together,
// no descriptor but the capture reaching it, no time limit), in a child
// process with a mount namespace of its own: mount events do not propagate
// in either direction, and inside it every source is bind-mounted over its
// target, in order, before the program starts. The rest of the process, and
// every other process on the host, keeps seeing the targets as they are.
// Needs CAP_SYS_ADMIN. A failure to set the namespace or a mount up is a run
// that did not start; its startError names the step and the system's reason.
RunResult runWithBindMounts(const std::vector<std::string>& argv,
                            const std::vector<BindMount>& mounts);

}  // namespace base
