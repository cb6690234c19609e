/*
 * Reads environment variables; envOr treats empty like unset, and envBool is false unless the
 * trimmed, lower-cased value is one of four true words.
 */
#include "base/env.h"

#include <cstdlib>

#include "base/text.h"

namespace base {

std::string envOr(const char* key, const std::string& fallback) {
  const char* v = std::getenv(key);
  return (v != nullptr && *v != '\0') ? std::string(v) : fallback;
}

bool envBool(const char* key) {
  const char* v = std::getenv(key);
  if (v == nullptr) {
    return false;
  }
  std::string s = toLower(trimSpace(v));
  return s == "1" || s == "on" || s == "yes" || s == "true";
}

}  // namespace base
