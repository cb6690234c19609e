/*
 * Tests validDomain on accepted names, including mixed case and the 63-byte label and 253-byte
 * total limits, and on rejected names one step past each rule, then normalizeDomain on surrounding
 * white space.
 */
#include "base/domain.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

TEST(Domain, ValidAndNormalized) {
  const std::string l63(63, 'a');
  // Three 63-byte labels, three dots and 61 more bytes: 3×63 + 3 + 61 = 253, exactly the limit.
  const std::string at253 = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'b');
  ASSERT_EQ(at253.size(), 253u);
  for (const std::string& d :
       {std::string("shop.example"), std::string("a.b.c.example"), std::string("SHOP.Example"),
        l63 + ".example", at253, std::string("1-2.x9")}) {
    EXPECT_TRUE(validDomain(d)) << d;
  }
  for (const std::string& d :
       {std::string(""), std::string("localhost"), std::string("-a.example"),
        std::string("a-.example"), std::string("a..example"), std::string("a.example."),
        std::string("*.example"), std::string("a_b.example"), std::string(64, 'a') + ".example",
        at253 + "b", std::string(".a.example"), std::string("caf\xc3\xa9.example"),
        std::string("a.example/x"), std::string(" a.example")}) {
    EXPECT_FALSE(validDomain(d)) << d;
  }
  EXPECT_EQ(normalizeDomain(" \u3000Shop.EXAMPLE\n"), "shop.example");
}

}  // namespace
}  // namespace base
