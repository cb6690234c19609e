/*
 * Pulls the token out of a bearer Authorization value and compares it with the expected token in
 * constant time.
 */
#include "agent/api/auth.h"

#include "base/crypto.h"
#include "base/text.h"

namespace agent::api {

std::string_view bearerToken(std::string_view authorization) {
  std::string_view h = base::trimSpace(authorization);
  // The trimmed value must be longer than the seven bytes of "Bearer ", so a bare "Bearer" yields
  // no token.
  if (h.size() > 7 && base::equalFoldASCII(h.substr(0, 7), "Bearer ")) {
    return base::trimSpace(h.substr(7));
  }
  return {};
}

bool authorized(std::string_view authorization, std::string_view want) {
  std::string_view got = bearerToken(authorization);
  return !got.empty() && base::secureEqual(got, want);
}

}  // namespace agent::api
