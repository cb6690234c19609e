/*
 * Checks tokenizeConf against a table of inputs and expected tokens, and checks the byte range and
 * line of each token in a text whose quoted word spans a newline.
 */
#include "agent/nginx/conf_tokens.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace agent::nginx {
namespace {

// Tokens as "text" for words and the bare character for punctuation.
std::vector<std::string> shown(std::string_view text) {
  // Words are wrapped in angle brackets so that an empty word, a word holding spaces, or a word
  // "{" can be told apart from a punctuation token.
  std::vector<std::string> out;
  for (const ConfToken& t : tokenizeConf(text)) {
    out.push_back(t.kind == TokenKind::kWord ? "<" + t.text + ">" : t.text);
  }
  return out;
}

// Each case's label is printed with any mismatch, naming the rule that broke.
TEST(TokenizeConf, NginxRules) {
  struct Case {
    const char* label;
    const char* text;
    std::vector<std::string> want;
  } cases[] = {
      {"statements and blocks",
       "http {\n  include  conf.d/*.conf;\n}\n",
       {"<http>", "{", "<include>", "<conf.d/*.conf>", ";", "}"}},
      {"a comment starts only a token",
       "# all of this;\nreturn 200 a#b; # tail\n",
       {"<return>", "<200>", "<a#b>", ";"}},
      {"quotes keep spaces, braces and semicolons",
       "return 200 \"a; {b} #c\";\nadd_header X 'single; quoted';",
       {"<return>", "<200>", "<a; {b} #c>", ";", "<add_header>", "<X>", "<single; quoted>", ";"}},
      {"escapes resolved as nginx does",
       R"(x "q\"d" 'q\'s' a\ b "t\tn\n" "\d" \\;)",
       {"<x>", "<q\"d>", "<q's>", "<a\\ b>", "<t\tn\n>", "<\\d>", "<\\>", ";"}},
      {"a brace inside a word is part of it",
       "map $a $b { default a}b; }",
       {"<map>", "<$a>", "<$b>", "{", "<default>", "<a}b>", ";", "}"}},
      {"${ names a variable, { after a word opens a block",
       "set $x ${host}s; if ($x){ return 403; }",
       {"<set>", "<$x>", "<${host}s>", ";", "<if>", "<($x)>", "{", "<return>", "<403>", ";", "}"}},
      {"unterminated quote runs to the end", "include \"a;\n", {"<include>", "<a;\n>"}},
      {"empty and comment-only text", "  \n# x\n", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shown(c.text), c.want) << c.label;
  }
}

TEST(TokenizeConf, OffsetsAndLines) {
  const std::string text = "a\n  \"b\nc\" d;\n# e\n}";
  const std::vector<ConfToken> t = tokenizeConf(text);
  ASSERT_EQ(t.size(), 5u);
  struct Want {
    std::string source;
    int line;
  } want[] = {{"a", 1}, {"\"b\nc\"", 2}, {"d", 3}, {";", 3}, {"}", 5}};
  for (size_t i = 0; i < t.size(); ++i) {
    // The range must include the quotes, while text holds the word without them.
    EXPECT_EQ(text.substr(t[i].begin, t[i].end - t[i].begin), want[i].source) << i;
    EXPECT_EQ(t[i].line, want[i].line) << i;
  }
}

}  // namespace
}  // namespace agent::nginx
