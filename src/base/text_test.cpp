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
    EXPECT_EQ(trimSpace(c.in), c.want) << c.label;
  }
}

TEST(ToLower, SimpleMapping) {
  EXPECT_EQ(toLower("SHOP.Example"), "shop.example");
  EXPECT_EQ(toLower("\u00c4\u0130"), "\u00e4i");
  EXPECT_EQ(toLower("\u212a"), "k");  // Kelvin sign
  EXPECT_EQ(toLower("a\xffZ"), "a\xffz");
}

TEST(PathHelpers, CleanDirBase) {
  EXPECT_EQ(pathClean("/a//b/./c/../d/"), "/a/b/d");
  EXPECT_EQ(pathClean("./frp_1/frps"), "frp_1/frps");
  EXPECT_EQ(pathDir("/etc/nginx/conf.d/a.conf"), "/etc/nginx/conf.d");
  EXPECT_EQ(pathDir("nginx.conf"), ".");
  EXPECT_EQ(pathDir("/x"), "/");
  EXPECT_EQ(pathBase("/usr/local/bin/frps"), "frps");
}

}  // namespace
}  // namespace base
