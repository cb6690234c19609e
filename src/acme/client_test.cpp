/*
 * Tests the parsing helpers directly, and tests Client through an injected Transport that plays a
 * CA by URL and method. The directory URL returns the endpoints, HEAD returns nonces, and any
 * other request is a signed POST whose protected header or payload the test decodes. The nonce
 * cases count HEAD requests and check which nonces were signed. The rate-limit case checks
 * lastProblem and lastRetryAfter, and the profile case checks whether newOrder sends any request
 * at all.
 */
#include "acme/client.h"

#include <gtest/gtest.h>

namespace acme {
namespace {

using std::chrono::seconds;

TEST(ParseRetryAfter, SecondsAndDates) {
  const std::chrono::sys_seconds now{seconds(1445412480)};  // Wed, 21 Oct 2015 07:28:00 GMT
  // The three date forms all name 07:30:00, two minutes after now, so each expects 120 s. Digits
  // beyond int64 and a year-9999 date both clamp to kRetryAfterMax.
  const struct {
    const char* label;
    std::string value;
    std::optional<seconds> want;
  } cases[] = {
      {"delta", "120", seconds(120)},
      {"blanks", " 7 ", seconds(7)},
      {"date ahead", "Wed, 21 Oct 2015 07:30:00 GMT", seconds(120)},
      {"date past", "Wed, 21 Oct 2015 07:00:00 GMT", seconds(0)},
      {"RFC 850 date", "Wednesday, 21-Oct-15 07:30:00 GMT", seconds(120)},
      {"asctime date", "Wed Oct 21 07:30:00 2015", seconds(120)},
      {"too large for any clock", "99999999999999999999999", kRetryAfterMax},
      {"largest int64", "9223372036854775807", kRetryAfterMax},
      {"date in the year 9999", "Fri, 31 Dec 9999 23:59:59 GMT", kRetryAfterMax},
      {"negative", "-5", std::nullopt},
      {"absent", "", std::nullopt},
      {"junk", "soon", std::nullopt},
  };
  for (const auto& c : cases) {
    // The label is streamed so that a failing case names itself.
    EXPECT_EQ(parseRetryAfter(c.value, now), c.want) << c.label;
  }
}

TEST(ParseProblem, TypeAndDetail) {
  Problem p;
  ASSERT_TRUE(parseProblem(
      R"({"type":"urn:ietf:params:acme:error:unauthorized","detail":"got 404","status":403})", &p));
  EXPECT_EQ(problemText(p), "urn:ietf:params:acme:error:unauthorized: got 404");
  // The status comes from the document itself, since no HTTP status is involved here.
  EXPECT_EQ(p.status, 403);
  // Rejected because the body is not JSON.
  EXPECT_FALSE(parseProblem("<html>bad gateway</html>", &p));
  // Rejected because the JSON has neither type nor detail.
  EXPECT_FALSE(parseProblem(R"({"status":"valid"})", &p));
}

// A CA that refuses the first nonce it is given: the retry must sign with the
// nonce the refusal carried, not fetch another or reuse the refused one.
TEST(Client, BadNonceIsRetriedWithTheNonceOfTheRefusal) {
  // Records the nonce of each signed POST, in the order they arrive.
  std::vector<std::string> signedNonces;
  int heads = 0;
  Transport ca = [&](const fetch::Request& r) -> base::Result<fetch::Response> {
    fetch::Response res;
    if (r.url == "https://ca/dir") {
      res.status = 200;
      res.body = R"({"newNonce":"https://ca/nonce","newAccount":"https://ca/acct",)"
                 R"("newOrder":"https://ca/order"})";
    } else if (r.method == "HEAD") {
      ++heads;
      res.status = 200;
      res.headers = {{"replay-nonce", "first"}};
    } else {
      // Decodes the JWS protected header to see which nonce the client signed.
      auto jws = base::SortedJson::parse(r.body);
      auto header =
          base::SortedJson::parse(base64urlDecode(jws["protected"].get<std::string>()).value());
      signedNonces.push_back(header["nonce"]);
      // Only the first POST is refused with badNonce; its reply carries the nonce the retry must
      // use.
      if (signedNonces.size() == 1) {
        res.status = 400;
        res.headers = {{"replay-nonce", "from-refusal"}};
        res.body = R"({"type":"urn:ietf:params:acme:error:badNonce","detail":"stale"})";
      } else {
        res.status = 201;
        res.headers = {{"location", "https://ca/acct/7"}, {"replay-nonce", "next"}};
        res.body = R"({"status":"valid"})";
      }
    }
    return res;
  };
  Client client({.directoryUrl = "https://ca/dir", .transport = ca},
                AccountKey::generate().value());
  EXPECT_EQ(client.account().value(), "https://ca/acct/7");
  // A single HEAD shows that the retry took its nonce from the refusal.
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(signedNonces, (std::vector<std::string>{"first", "from-refusal"}));
}

// A Replay-Nonce that is not base64url (here Latin-1 bytes from a proxy) is
// ignored: a new nonce is asked for, and only a valid one is ever signed.
// When none is valid the error says so.
TEST(Client, NonceThatIsNotBase64urlIsIgnored) {
  // Runs twice: once with only the first HEAD returning a bad nonce, once with every HEAD doing
  // so.
  for (const bool everyNonceBad : {false, true}) {
    std::vector<std::string> signedNonces;
    int heads = 0;
    Transport ca = [&](const fetch::Request& r) -> base::Result<fetch::Response> {
      fetch::Response res;
      if (r.url == "https://ca/dir") {
        res.status = 200;
        res.body = R"({"newNonce":"https://ca/nonce","newAccount":"https://ca/acct",)"
                   R"("newOrder":"https://ca/order"})";
      } else if (r.method == "HEAD") {
        ++heads;
        res.status = 200;
        // The first HEAD, or every HEAD when everyNonceBad is set, returns a value that validNonce
        // rejects.
        res.headers = {{"replay-nonce", heads == 1 || everyNonceBad ? "caf\xe9 n\"once" : "good"}};
      } else {
        auto jws = base::SortedJson::parse(r.body);
        auto header =
            base::SortedJson::parse(base64urlDecode(jws["protected"].get<std::string>()).value());
        signedNonces.push_back(header["nonce"]);
        res.status = 201;
        res.headers = {{"location", "https://ca/acct/7"}};
        res.body = R"({"status":"valid"})";
      }
      return res;
    };
    Client client({.directoryUrl = "https://ca/dir", .transport = ca},
                  AccountKey::generate().value());
    auto account = client.account();
    if (everyNonceBad) {
      ASSERT_FALSE(account.has_value());
      EXPECT_NE(account.error().message().find("Replay-Nonce is not base64url"), std::string::npos)
          << account.error().message();
      // Nothing is signed, and three HEADs use up all of nonce()'s tries.
      EXPECT_TRUE(signedNonces.empty());
      EXPECT_EQ(heads, 3);
    } else {
      EXPECT_EQ(account.value(), "https://ca/acct/7");
      EXPECT_EQ(signedNonces, (std::vector<std::string>{"good"}));
      // Two HEADs: the refused nonce, then the good one.
      EXPECT_EQ(heads, 2);
    }
  }
}

TEST(Client, RateLimitKeepsTheProblemAndTheWait) {
  Transport ca = [&](const fetch::Request& r) -> base::Result<fetch::Response> {
    fetch::Response res;
    if (r.url == "https://ca/dir") {
      res.status = 200;
      res.body = R"({"newNonce":"https://ca/nonce","newAccount":"https://ca/acct",)"
                 R"("newOrder":"https://ca/order"})";
    } else if (r.method == "HEAD") {
      res.status = 200;
      res.headers = {{"replay-nonce", "n"}};
    } else {
      // Every POST is refused with 429. rateLimited is not badNonce, so there is no retry, and the
      // missing Replay-Nonce does not matter.
      res.status = 429;
      res.headers = {{"retry-after", "3600"}};
      res.body = R"({"type":"urn:ietf:params:acme:error:rateLimited","detail":"too many"})";
    }
    return res;
  };
  Client client({.directoryUrl = "https://ca/dir", .transport = ca},
                AccountKey::generate().value());
  auto r = client.account();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("urn:ietf:params:acme:error:rateLimited: too many"),
            std::string::npos)
      << r.error().message();
  // The document has no status, so the HTTP 429 fills it.
  EXPECT_EQ(client.lastProblem().status, 429);
  // The 3600 s is kept as received; the 60 s cap applies only in wait.
  EXPECT_EQ(client.lastRetryAfter(), seconds(3600));
}

// The configured profile goes out only when the directory lists it; else the
// order is not placed and the error shows what the CA offers.
TEST(Client, ProfileSentOnlyWhenTheDirectoryOffersIt) {
  // The shared endpoints are kept without braces so each case can append its own meta member.
  const std::string base = R"("newNonce":"https://ca/nonce","newAccount":"https://ca/acct",)"
                           R"("newOrder":"https://ca/order")";
  const struct {
    const char* label;
    std::string directory;
    std::string profile;
    bool ordered;
    std::string error;
  } cases[] = {
      {"listed",
       "{" + base + R"(,"meta":{"profiles":{"classic":"90 days","shortlived":"6 days"}}})",
       "shortlived", true, ""},
      {"not listed", "{" + base + R"(,"meta":{"profiles":{"classic":"90 days"}}})", "tlsserver",
       false,
       R"(ACME directory https://ca/dir does not offer the profile "tlsserver" (it offers classic: 90 days))"},
      {"no profiles", "{" + base + "}", "classic", false,
       R"(ACME directory https://ca/dir does not offer the profile "classic" (it offers no profiles))"},
      {"none configured", "{" + base + "}", "", true, ""},
  };
  for (const auto& c : cases) {
    std::vector<base::SortedJson> orders;
    Transport ca = [&](const fetch::Request& r) -> base::Result<fetch::Response> {
      fetch::Response res;
      // Every reply, HEAD included, carries the nonce "n".
      res.headers = {{"replay-nonce", "n"}};
      if (r.url == "https://ca/dir") {
        res.status = 200;
        res.body = c.directory;
      } else if (r.method == "HEAD") {
        res.status = 200;
      } else if (r.url == "https://ca/acct") {
        res.status = 201;
        res.headers.push_back({"location", "https://ca/acct/7"});
        res.body = "{}";
      } else {
        // Any other POST is the order: its payload is decoded and recorded, then refused with 403
        // so newOrder fails in every case.
        auto jws = base::SortedJson::parse(r.body);
        orders.push_back(
            base::SortedJson::parse(base64urlDecode(jws["payload"].get<std::string>()).value()));
        res.status = 403;
        res.body = R"({"type":"urn:ietf:params:acme:error:unauthorized","detail":"stop here"})";
      }
      return res;
    };
    Client client({.directoryUrl = "https://ca/dir", .profile = c.profile, .transport = ca},
                  AccountKey::generate().value());
    auto r = client.newOrder({"a.example"});
    ASSERT_FALSE(r.has_value()) << c.label;
    // Cases that should order must send exactly one order; the others must send none.
    ASSERT_EQ(orders.size(), c.ordered ? 1u : 0u) << c.label;
    if (c.ordered) {
      // The default "" matches the case with no profile configured, where no profile member is
      // sent.
      EXPECT_EQ(orders[0].value("profile", ""), c.profile) << c.label;
    } else {
      EXPECT_EQ(r.error().message(), c.error) << c.label;
    }
  }
}

}  // namespace
}  // namespace acme
