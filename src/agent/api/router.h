#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Matches a request's method and escaped path against a table of patterns in
// which "{name}" stands for exactly one non-empty path segment.
namespace agent::api {

struct RouterEntry {
  std::string method;
  std::string pattern;
};

struct RouteMatch {
  enum Kind {
    kMatch,             // index names the table row; params hold the wildcards
    kNotFound,          // no pattern matches the path
    kMethodNotAllowed,  // the path matches, the method does not; allow is set
    kRedirect,          // the path is not clean; location is the clean form
    kBadRequest,        // the path holds a malformed escape
  };
  Kind kind = kNotFound;
  size_t index = 0;
  std::vector<std::pair<std::string, std::string>> params;
  std::string allow;     // "GET, HEAD, PUT"
  std::string location;  // clean path plus the original query
};

class Router {
 public:
  explicit Router(std::vector<RouterEntry> entries);

  // target is the request target as sent: escaped path and optional query. A
  // GET row also answers HEAD.
  RouteMatch match(std::string_view method, std::string_view target) const;

 private:
  struct Compiled {
    std::string method;
    std::vector<std::string> segments;  // literal text, or "{name}"
  };
  std::vector<Compiled> rows_;
};

// The clean form of an escaped path: repeated slashes and dot segments
// resolved, a trailing slash kept, always rooted.
std::string cleanPath(std::string_view path);

}  // namespace agent::api
