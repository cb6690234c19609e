#include "acme/client.h"

#include <gtest/gtest.h>

namespace acme {
namespace {

using std::chrono::seconds;

TEST(ParseRetryAfter, SecondsAndDates) {
  const std::chrono::sys_seconds now{seconds(1445412480)};  // Wed, 21 Oct 2015 07:28:00 GMT
  const struct {
    const char* label;
    std::string value;
    std::optional<seconds> want;
  } cases[] = {
      {"delta", "120", seconds(120)},
      {"blanks", " 7 ", seconds(7)},
      {"date ahead", "Wed, 21 Oct 2015 07:30:00 GMT", seconds(120)},
      {"date past", "Wed, 21 Oct 2015 07:00:00 GMT", seconds(0)},
      {"negative", "-5", std::nullopt},
      {"absent", "", std::nullopt},
      {"junk", "soon", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseRetryAfter(c.value, now), c.want) << c.label;
  }
}

TEST(ParseProblem, TypeAndDetail) {
  Problem p;
  ASSERT_TRUE(parseProblem(
      R"({"type":"urn:ietf:params:acme:error:unauthorized","detail":"got 404","status":403})", &p));
  EXPECT_EQ(problemText(p), "urn:ietf:params:acme:error:unauthorized: got 404");
  EXPECT_EQ(p.status, 403);
  EXPECT_FALSE(parseProblem("<html>bad gateway</html>", &p));
  EXPECT_FALSE(parseProblem(R"({"status":"valid"})", &p));
}

// A CA that refuses the first nonce it is given: the retry must sign with the
// nonce the refusal carried, not fetch another or reuse the refused one.
TEST(Client, BadNonceIsRetriedWithTheNonceOfTheRefusal) {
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
      auto jws = base::SortedJson::parse(r.body);
      auto header =
          base::SortedJson::parse(base64urlDecode(jws["protected"].get<std::string>()).value());
      signedNonces.push_back(header["nonce"]);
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
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(signedNonces, (std::vector<std::string>{"first", "from-refusal"}));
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
  EXPECT_EQ(client.lastProblem().status, 429);
  EXPECT_EQ(client.lastRetryAfter(), seconds(3600));
}

}  // namespace
}  // namespace acme
