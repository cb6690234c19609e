#pragma once

#include <string_view>

namespace agent::api {

// The token of an "Authorization: Bearer <token>" header (scheme matched
// without regard to case, both sides trimmed), or "" for anything else.
std::string_view bearerToken(std::string_view authorization);

// The presented token is non-empty and equals want, compared in constant time.
bool authorized(std::string_view authorization, std::string_view want);

}  // namespace agent::api
