#pragma once

#include <map>
#include <string>
#include <string_view>

#include "agent/routes/pools/pool_render.h"
#include "base/error.h"

// The health checker's state file: which servers the checker found down and
// which the controller drained, per route and pool, so that both survive a
// restart of the agent. Written inside the change that puts them into the
// pool files, so the two never disagree.
namespace agent::pools {

inline constexpr std::string_view kHealthStateName = "upstream-health.json";

// stateDir + "/upstream-health.json".
std::string healthStatePath(std::string_view stateDir);

// {"routes":{"a.example":{"/":{"10.0.0.1:80":{"down":true,"drained":false}}}}}
// with keys in ascending byte order and a line feed; servers without a mark
// are left out.
std::string encodeHealthState(const std::map<std::string, RouteMarks>& marks);
// Errors (kInvalid): not that form. Unknown keys are ignored.
base::Result<std::map<std::string, RouteMarks>> decodeHealthState(std::string_view text);

}  // namespace agent::pools
