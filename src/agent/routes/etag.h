#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/api/message.h"

// Optimistic concurrency for route files: an entity tag names one state of a
// route file's bytes, and a change that carries If-Match goes ahead only
// while the file is still in the state the client last saw.
namespace agent {

// A strong entity tag of a route file's bytes: '"' + the first 32 hexadecimal
// characters of their SHA-256 + '"'.
std::string routeETag(std::string_view content);

// Whether a change may go ahead, by the If-Match header value (RFC 9110,
// strong comparison) and the route file's current bytes (nullopt: no file).
// An empty header allows everything; "*" allows any existing file; a list of
// tags allows a file whose tag is in it. Weak tags (W/"...") never match, and
// a malformed list allows nothing.
bool ifMatchAllows(std::string_view ifMatch, const std::optional<std::string>& current);

// ifMatchAllows against the file at path as it is now; an empty path, a
// missing file and one that cannot be read count as no file. Only meaningful
// under the change lock, so that no other change runs between this check
// and the caller's write.
bool ifMatchAllowsFile(std::string_view ifMatch, const std::string& path);

// Why a change with a stale If-Match did not go ahead.
inline constexpr std::string_view kPreconditionFailed =
    "反代配置已被其他请求修改，与 If-Match 不符：请重新读取后再提交";

// 412 {"error": ...}: the route file is no longer in the state If-Match names.
api::Reply preconditionFailed();
// The same naming the route: {"domain": domain, "error": ...}.
api::Reply preconditionFailed(std::string_view domain);

// Adds the ETag header naming content to reply.
void addETag(api::Reply& reply, std::string_view content);

}  // namespace agent
