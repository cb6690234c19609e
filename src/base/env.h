#pragma once

#include <string>

namespace base {

// The variable's value when set and not empty, else fallback (no trimming).
std::string envOr(const char* key, const std::string& fallback);
// The value, trimmed and lower-cased, is one of "1", "on", "yes", "true".
bool envBool(const char* key);

}  // namespace base
