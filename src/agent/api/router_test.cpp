/*
 * Table-driven checks of Router::match over a five-row table: exact matches, HEAD served by a GET
 * row, 405 Allow lists, 404s, redirects for unclean paths and malformed escapes. It also checks
 * the decoded wildcard values and the bearer-token check authorized.
 */
#include "agent/api/router.h"

#include <gtest/gtest.h>

#include "agent/api/auth.h"

namespace agent::api {
namespace {

Router testRouter() {
  // Row indices, as the kMatch cases check them: 0 ping, 1 GET routes, 2 PUT routes, 3 the
  // versions pattern, 4 DELETE with one wildcard.
  return Router({{"GET", "/api/v1/ping"},
                 {"GET", "/api/v1/routes"},
                 {"PUT", "/api/v1/routes"},
                 {"GET", "/api/v1/routes/{domain}/versions/{name}"},
                 {"DELETE", "/api/v1/routes/{domain}"}});
}

TEST(Router, Matches) {
  Router r = testRouter();
  // The index column is checked only for kMatch, and detail only for 405 and redirect cases, so
  // elsewhere they are 0 and "". The trailing-slash path is already clean, so it is not
  // redirected, and its four segments fit no row.
  struct Case {
    const char* label;
    const char* method;
    const char* target;
    RouteMatch::Kind kind;
    size_t index;
    const char* detail;  // allow or location
  } cases[] = {
      {"exact", "GET", "/api/v1/ping", RouteMatch::kMatch, 0, ""},
      {"head answers get", "HEAD", "/api/v1/ping", RouteMatch::kMatch, 0, ""},
      {"query ignored", "GET", "/api/v1/ping?x=1", RouteMatch::kMatch, 0, ""},
      {"second method", "PUT", "/api/v1/routes", RouteMatch::kMatch, 2, ""},
      {"405 lists sorted methods", "POST", "/api/v1/routes", RouteMatch::kMethodNotAllowed, 0,
       "GET, HEAD, PUT"},
      {"405 for ping", "POST", "/api/v1/ping", RouteMatch::kMethodNotAllowed, 0, "GET, HEAD"},
      {"unknown", "GET", "/api/v1/nope", RouteMatch::kNotFound, 0, ""},
      {"trailing slash does not match", "GET", "/api/v1/ping/", RouteMatch::kNotFound, 0, ""},
      {"empty wildcard", "DELETE", "/api/v1/routes/", RouteMatch::kNotFound, 0, ""},
      {"double slash", "GET", "//api/v1/ping", RouteMatch::kRedirect, 0, "/api/v1/ping"},
      {"dot segments keep query", "GET", "/api/v1/../v1/./ping?a=b", RouteMatch::kRedirect, 0,
       "/api/v1/ping?a=b"},
      {"bad escape", "DELETE", "/api/v1/routes/a%zz", RouteMatch::kBadRequest, 0, ""},
  };
  for (const auto& c : cases) {
    RouteMatch m = r.match(c.method, c.target);
    EXPECT_EQ(m.kind, c.kind) << c.label;
    if (c.kind == RouteMatch::kMatch) {
      EXPECT_EQ(m.index, c.index) << c.label;
    }
    if (c.kind == RouteMatch::kMethodNotAllowed) {
      EXPECT_EQ(m.allow, c.detail) << c.label;
    }
    if (c.kind == RouteMatch::kRedirect) {
      EXPECT_EQ(m.location, c.detail) << c.label;
    }
  }
}

TEST(Router, WildcardsArePercentDecodedSegments) {
  // %20 decodes to a space, and %2F to a slash inside the name segment; params come in the
  // pattern's order.
  RouteMatch m = testRouter().match("GET", "/api/v1/routes/Shop.Example%20/versions/a%2Fb");
  ASSERT_EQ(m.kind, RouteMatch::kMatch);
  ASSERT_EQ(m.params.size(), 2u);
  EXPECT_EQ(m.params[0], (std::pair<std::string, std::string>{"domain", "Shop.Example "}));
  EXPECT_EQ(m.params[1], (std::pair<std::string, std::string>{"name", "a/b"}));
}

// The scheme matches in any case, and blanks around and between the parts are allowed, while the
// token must match exactly, in case and in length.
TEST(Auth, BearerToken) {
  struct Case {
    const char* header;
    bool ok;
  } cases[] = {
      {"Bearer secret", true},
      {"bearer secret", true},
      {"  Bearer   secret  ", true},
      {"", false},
      {"Basic secret", false},
      {"Bearer", false},
      {"Bearer ", false},
      {"Bearer secreT", false},
      {"Bearer secre", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(authorized(c.header, "secret"), c.ok) << c.header;
  }
  // A configured token with surrounding blanks can never match.
  EXPECT_FALSE(authorized("Bearer  x ", " x "));
}

}  // namespace
}  // namespace agent::api
