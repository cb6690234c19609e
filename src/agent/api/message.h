#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

// The request and reply records that handlers see. The HTTP session fills a
// Request, a handler returns a Reply; handlers never touch a socket, so every
// handler can be tested without one.
namespace agent::api {

struct Request {
  std::string method;
  std::string path;           // the escaped path as sent (already clean)
  std::string query;          // the raw query string, without '?'
  std::string authorization;  // the Authorization header, untouched
  // The If-Match header as sent (a list of entity tags, or "*"); "" when
  // absent.
  std::string ifMatch;
  // Wildcard values of the matched pattern ("domain", "name"), percent-decoded.
  std::vector<std::pair<std::string, std::string>> params;
  std::string body;
  // The request's id (X-Request-Id of its reply) and the client's address
  // ("127.0.0.1:41234"), for the audit trail.
  std::string requestId{};
  std::string clientAddress{};
  // The body was larger than the route's limit (or could not be read): every
  // decode of it fails.
  bool bodyFailed = false;

  // The decoded wildcard value, or "" when the pattern has none of that name.
  std::string_view param(std::string_view name) const;
  // The first value of a query parameter, percent-decoded; "" when absent.
  std::string queryValue(std::string_view key) const;
};

// One item of a request that changes many things at once (a route batch),
// as the handler saw it end, for the audit trail: never sent to the client.
// Holds no secret: no password, no password hash.
struct AuditItem {
  std::string item;     // "put[0]", "delete[2]"
  std::string op;       // "put", "delete"
  std::string domain;   // normalized; "" when the item named none that is valid
  std::string outcome;  // one of a fixed set of words ("created", "refused", ...)
  std::string error;    // why it was refused, invalid or failed; "" otherwise
  // The files that are this item's own (its route file, password file,
  // stray copies it removed): the audit lists their hashes when the change
  // committed.
  std::vector<std::string> paths;

  bool operator==(const AuditItem&) const = default;
};

struct Reply {
  int status = 200;
  std::string contentType;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Every item of a batch, in the order of the request (puts, then
  // deletes); empty for any other request.
  std::vector<AuditItem> auditItems{};
};

// One JSON reply: Content-Type "application/json; charset=utf-8", the value as
// compact JSON text, and one line feed.
Reply writeJSON(int status, const base::Json& value);
Reply writeJSON(int status, const base::SortedJson& value);
// The same reply from body, JSON text of that writer already encoded with its
// line feed (for replies too large to build as a Json value first).
Reply jsonTextReply(int status, std::string body);
// {"error": message}.
Reply errorReply(int status, std::string_view message);

// Percent-decodes s (a '+' stays a '+' unless plusAsSpace); false when an
// escape is malformed.
bool percentDecode(std::string_view s, std::string* out, bool plusAsSpace = false);

}  // namespace agent::api
