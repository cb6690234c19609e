/*
 * Tests that the writer escapes, prints numbers and orders keys as the header states. Also tests
 * that decodeObject applies the reader's rules for case-folded keys, nulls, trailing text and
 * strict types.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(EncodeJSON, WriterRules) {
  struct Case {
    const char* label;
    Json value;
    std::string want;
  } cases[] = {
      {"html characters escaped", Json("a<b>&c"), R"("a\u003cb\u003e\u0026c")"},
      {"line separators escaped", Json("\u2028x\u2029"), R"("\u2028x\u2029")"},
      {"chinese as utf-8", Json("中国 IP 段内容为空"), "\"中国 IP 段内容为空\""},
      {"controls", Json("\"\\\n\r\t\x01"), R"("\"\\\n\r\t\u0001")"},
      {"invalid utf-8 replaced", Json(std::string("a\xff")), "\"a\xEF\xBF\xBD\""},
      {"integers plain", Json::array({0, -5, 1234567890123LL}), "[0,-5,1234567890123]"},
      {"reals shortest", Json::array({12.3, 0.0, 100.0, 0.5}), "[12.3,0,100,0.5]"},
      {"null and empty list", Json::array({nullptr, Json::array()}), "[null,[]]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeJSON(c.value), c.want) << c.label;
  }
}

// A record keeps insertion order, while SortedJson keys come out by byte: "Z" sorts before
// lowercase letters.
TEST(EncodeJSON, RecordsKeepOrderMapsSortByBytes) {
  Json record;
  record["tool"] = "ufw";
  record["active"] = true;
  EXPECT_EQ(encodeJSON(record), R"({"tool":"ufw","active":true})");
  SortedJson map;
  map["ok"] = true;
  map["Z"] = 1;
  map["error"] = "x";
  // This key starts with a byte above 0x7f, so it sorts after every ASCII key.
  map["\xe4\xb8\xad"] = 2;  // non-ASCII after ASCII in byte order
  EXPECT_EQ(encodeJSON(map), "{\"Z\":1,\"error\":\"x\",\"ok\":true,\"\xe4\xb8\xad\":2}");
}

struct Target {
  std::string domain;
  bool tls = false;
  int64_t port = 0;
  std::vector<std::string> ips;
};

// Maps JSON keys to Target fields; the key vhost_port fills the field port.
Result<void> decodeTarget(std::string_view body, Target* t) {
  return decodeObject(
      body,
      {{"domain", &t->domain}, {"tls", &t->tls}, {"vhost_port", &t->port}, {"allow_ips", &t->ips}});
}

TEST(DecodeObject, ReaderRules) {
  Target t;
  // DOMAIN and Tls match only by case folding, extra has no field and is skipped, and the text
  // after the object is ignored.
  ASSERT_TRUE(decodeTarget(
      R"({"DOMAIN":"a.example","Tls":true,"vhost_port":8080,"allow_ips":["1.2.3.4"],"extra":{"x":1}} trailing)",
      &t));
  EXPECT_EQ(t.domain, "a.example");
  EXPECT_TRUE(t.tls);
  EXPECT_EQ(t.port, 8080);
  EXPECT_EQ(t.ips, std::vector<std::string>{"1.2.3.4"});

  Target n{"keep", true, 7, {"x"}};
  ASSERT_TRUE(decodeTarget(R"({"domain":null,"tls":null,"vhost_port":null,"allow_ips":null})", &n));
  EXPECT_EQ(n.domain, "keep") << "null leaves a field as it is";
  EXPECT_EQ(n.port, 7);

  Target later;
  // Both keys fold to the domain field and are applied in input order, so the second value stays.
  ASSERT_TRUE(decodeTarget(R"({"Domain":"first","domain":"second"})", &later));
  EXPECT_EQ(later.domain, "second");
}

TEST(DecodeObject, Failures) {
  // Expected failures: the first three don't parse, the next two aren't objects, and 1e3 is a real
  // even though it is integral. 9223372036854775808 is one above INT64_MAX, and the list cases
  // hold a string where a list is needed or a number inside the list.
  const char* cases[] = {
      "",
      "   ",
      "{",
      "[1]",
      "\"text\"",
      R"({"vhost_port":"8080"})",
      R"({"vhost_port":1.5})",
      R"({"vhost_port":1e3})",
      R"({"vhost_port":9223372036854775808})",
      R"({"tls":"true"})",
      R"({"domain":5})",
      R"({"allow_ips":"1.2.3.4"})",
      R"({"allow_ips":[1]})",
  };
  for (const char* body : cases) {
    Target t;
    auto r = decodeTarget(body, &t);
    EXPECT_FALSE(r.has_value()) << body;
    if (!r) {
      EXPECT_EQ(r.error().kind(), ErrorKind::kInvalid) << body;
    }
  }
}

}  // namespace
}  // namespace base
