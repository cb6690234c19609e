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

struct Reply {
  int status = 200;
  std::string contentType;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// One JSON reply: Content-Type "application/json; charset=utf-8", the value as
// compact JSON text, and one line feed.
Reply writeJSON(int status, const base::Json& value);
Reply writeJSON(int status, const base::SortedJson& value);
// {"error": message}.
Reply errorReply(int status, std::string_view message);

// Percent-decodes s (a '+' stays a '+' unless plusAsSpace); false when an
// escape is malformed.
bool percentDecode(std::string_view s, std::string* out, bool plusAsSpace = false);

}  // namespace agent::api
