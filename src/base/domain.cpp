/*
 * Checks domain syntax against length limits and one shared RE2 pattern, and normalizes domains by
 * trimming and lower-casing.
 */
#include "base/domain.h"

#include <re2/re2.h>

#include "base/text.h"

namespace base {

namespace {

const RE2& domainPattern() {
  // Built once on first call; requiring a dot and a second label rejects single names such as
  // "localhost".
  static const RE2 re(
      "^(?i:[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?)(?:\\.(?i:[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?))+"
      "$");
  return re;
}

}  // namespace

bool validDomain(std::string_view value) {
  return !value.empty() && value.size() <= 253 && value.find("..") == std::string_view::npos &&
         RE2::FullMatch(value, domainPattern());
}

std::string normalizeDomain(std::string_view domain) { return toLower(trimSpace(domain)); }

}  // namespace base
