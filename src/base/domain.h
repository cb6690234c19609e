#pragma once

#include <string>
#include <string_view>

namespace base {

// Two or more dot-separated labels of 1-63 letters, digits or hyphens (no
// hyphen at either end), at most 253 bytes. Callers pass the normalized form.
bool validDomain(std::string_view value);

// The form a domain takes wherever it names a route, a certificate directory
// or a state key: trimmed (Unicode white space) and lower-cased (ASCII).
std::string normalizeDomain(std::string_view domain);

}  // namespace base
