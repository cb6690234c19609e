/*
 * Table tests for trimSpace, toLower, the path helpers and validUtf8; the validUtf8 test also
 * checks that every result fits its byte limit.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(TrimSpace, UnicodeWhiteSpace) {
  struct Case {
    const char* label;
    std::string in;
    std::string want;
  } cases[] = {
      {"ascii", " \t\n a b \r\v\f", "a b"},
      {"nbsp and ideographic space", "\u00a0x\u3000", "x"},
      {"next line and line separator", "\u0085x\u2028", "x"},
      {"invalid byte stays", "\xff ", "\xff"},
      {"only space", " \u2003 ", ""},
  };
  for (const auto& c : cases) {
    // In the "invalid byte stays" case the trailing space is removed but "\xff" is kept, since an
    // invalid byte is not white space.
    EXPECT_EQ(trimSpace(c.in), c.want) << c.label;
  }
}

TEST(ToLower, SimpleMapping) {
  EXPECT_EQ(toLower("SHOP.Example"), "shop.example");
  // U+00C4 and U+0130 lower to U+00E4 and a plain i, one code point each.
  EXPECT_EQ(toLower("\u00c4\u0130"), "\u00e4i");
  EXPECT_EQ(toLower("\u212a"), "k");  // Kelvin sign
  // The stray "\xff" is copied unchanged, while the ASCII around it is still lowered.
  EXPECT_EQ(toLower("a\xffZ"), "a\xffz");
}

TEST(PathHelpers, CleanDirBase) {
  EXPECT_EQ(pathClean("/a//b/./c/../d/"), "/a/b/d");
  // A leading "." component is dropped, which leaves a relative path without "./".
  EXPECT_EQ(pathClean("./frp_1/frps"), "frp_1/frps");
  EXPECT_EQ(pathDir("/etc/nginx/conf.d/a.conf"), "/etc/nginx/conf.d");
  EXPECT_EQ(pathDir("nginx.conf"), ".");
  EXPECT_EQ(pathDir("/x"), "/");
  EXPECT_EQ(pathBase("/usr/local/bin/frps"), "frps");
}

TEST(ValidUtf8, ReplacesStrayBytesAndCutsOnCharacters) {
  const struct {
    const char* label;
    std::string in;
    size_t limit;
    std::string want;
  } cases[] = {
      {"valid and short", "d\u00e9j\u00e0 vu", 64, "d\u00e9j\u00e0 vu"},
      {"latin-1 bytes", "d\xe9j\xe0", 64, "d\ufffdj\ufffd"},
      {"truncated sequence at the end", "ok \xe4\xb8", 64, "ok \ufffd\ufffd"},
      {"overlong and surrogate", "\xc0\xaf\xed\xa0\x80", 64, "\ufffd\ufffd\ufffd\ufffd\ufffd"},
      {"exactly at the limit", "abcde", 5, "abcde"},
      {"cut before a character that does not fit", "ab\u4e2d\u6587", 7, "ab\u2026"},
      {"cut after the replacement too", "\xff\xff\xff", 7, "\ufffd\u2026"},
  };
  for (const auto& c : cases) {
    // The overlong case gives five replacements: 0xC0 cannot lead, 0xAF is a lone continuation,
    // and each of the surrogate's three bytes is refused on its own.
    const std::string got = validUtf8(c.in, c.limit);
    EXPECT_EQ(got, c.want) << c.label;
    EXPECT_LE(got.size(), c.limit) << c.label;
  }
}

}  // namespace
}  // namespace base
