/*
 * Matches a request's method and target against a table of patterns. The constructor splits each
 * pattern into segments once. Match then splits off the query, redirects a path that is not
 * already clean, percent-decodes each segment and tries the rows in table order. The first row
 * that fits both path and method wins, and rows that fit the path alone make up the Allow list of
 * a 405.
 */
#include "agent/api/router.h"

#include <algorithm>

#include "agent/api/message.h"
#include "base/text.h"

namespace agent::api {

std::string cleanPath(std::string_view p) {
  if (p.empty()) {
    return "/";
  }
  std::string rooted;
  if (p[0] != '/') {
    rooted = "/";
  }
  rooted.append(p);
  std::string np = base::pathClean(rooted);
  // The input's trailing slash is put back after cleaning unless the result is the root, so
  // "/api/v1/ping/" is left as it is, not redirected.
  if (rooted.back() == '/' && np != "/") {
    np.push_back('/');
  }
  return np;
}

Router::Router(std::vector<RouterEntry> entries) {
  for (auto& e : entries) {
    Compiled c;
    c.method = std::move(e.method);
    for (std::string_view seg : base::split(std::string_view(e.pattern).substr(1), '/')) {
      c.segments.emplace_back(seg);
    }
    rows_.push_back(std::move(c));
  }
}

RouteMatch Router::match(std::string_view method, std::string_view target) const {
  RouteMatch m;
  std::string_view path = target;
  std::string_view query;
  if (size_t q = target.find('?'); q != std::string_view::npos) {
    path = target.substr(0, q);
    query = target.substr(q + 1);
  }
  std::string clean = cleanPath(path);
  if (clean != path) {
    m.kind = RouteMatch::kRedirect;
    m.location = clean;
    if (!query.empty()) {
      m.location += "?";
      m.location += query;
    }
    return m;
  }
  std::vector<std::string> segs;
  // Splitting comes before decoding, so an escaped slash stays inside its segment: "a%2Fb" becomes
  // the one segment "a/b".
  for (std::string_view seg : base::split(path.substr(1), '/')) {
    std::string decoded;
    if (!percentDecode(seg, &decoded)) {
      m.kind = RouteMatch::kBadRequest;
      return m;
    }
    segs.push_back(std::move(decoded));
  }
  std::vector<std::string> allowed;
  bool pathMatched = false;
  for (size_t i = 0; i < rows_.size(); ++i) {
    const Compiled& row = rows_[i];
    if (row.segments.size() != segs.size()) {
      continue;
    }
    std::vector<std::pair<std::string, std::string>> params;
    bool ok = true;
    for (size_t k = 0; k < segs.size() && ok; ++k) {
      const std::string& pat = row.segments[k];
      // A wildcard needs text between its braces; "{}" is compared as literal text.
      if (pat.size() > 2 && pat.front() == '{' && pat.back() == '}') {
        if (segs[k].empty()) {
          ok = false;
        } else {
          params.emplace_back(pat.substr(1, pat.size() - 2), segs[k]);
        }
      } else if (pat != segs[k]) {
        ok = false;
      }
    }
    if (!ok) {
      continue;
    }
    pathMatched = true;
    bool methodOk = row.method == method || (row.method == "GET" && method == "HEAD");
    if (methodOk) {
      m.kind = RouteMatch::kMatch;
      m.index = i;
      m.params = std::move(params);
      return m;
    }
    // For POST on /api/v1/routes this collects GET, HEAD and PUT, which sorting and dropping
    // duplicates turn into "GET, HEAD, PUT".
    allowed.push_back(row.method);
    if (row.method == "GET") {
      allowed.emplace_back("HEAD");
    }
  }
  if (!pathMatched) {
    m.kind = RouteMatch::kNotFound;
    return m;
  }
  std::sort(allowed.begin(), allowed.end());
  allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
  m.kind = RouteMatch::kMethodNotAllowed;
  m.allow = base::join(allowed, ", ");
  return m;
}

}  // namespace agent::api
