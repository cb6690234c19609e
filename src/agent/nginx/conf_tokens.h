#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// nginx's configuration text split into tokens by nginx's own rules.
namespace agent::nginx {

enum class TokenKind {
  kWord,
  kSemicolon,   // ";"
  kBlockStart,  // "{"
  kBlockEnd,    // "}"
};

struct ConfToken {
  TokenKind kind = TokenKind::kWord;
  // A word as nginx takes it: quotes removed, and \" \' \\ \t \r \n resolved
  // (any other backslash is kept with the character after it). The
  // punctuation tokens hold their character.
  std::string text;
  // Byte offsets of the token in the source, quotes included: [begin, end).
  size_t begin = 0;
  size_t end = 0;
  int line = 1;  // the line of its first byte, from 1
};

// Splits one file's text into tokens as nginx reads it: space, tab, CR and LF
// separate; "#" at the start of a token comments out the rest of the line; a
// token that starts with a double or single quote runs to the matching
// unescaped quote; any other word ends at whitespace, ";" or "{" (but not at
// the "{" of "${"), so "}", "#" and quotes inside a word belong to it; ";",
// "{" and "}" between words are tokens of their own. Text nginx would refuse
// (an unterminated quote, no space after a closing quote) is still split
// somehow, without error: nginx itself reports it. Pure.
std::vector<ConfToken> tokenizeConf(std::string_view text);

}  // namespace agent::nginx
