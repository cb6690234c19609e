/*
 * Splits nginx text in one forward pass. Each round of the loop starts at a token boundary and
 * picks its branch by the first byte, so "#" and ";{}" only count there, while the quoted and word
 * branches run to their own end. Bytes that may be newlines go through step so that line stays
 * right.
 */
#include "agent/nginx/conf_tokens.h"

namespace agent::nginx {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// nginx resolves the same escapes in quoted and unquoted words.
std::string unescape(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    // A trailing backslash, or one before any byte other than these six, is copied as it is: "\d"
    // stays "\d".
    if (raw[i] == '\\' && i + 1 < raw.size()) {
      const char next = raw[i + 1];
      if (next == '"' || next == '\'' || next == '\\') {
        out += next;
        ++i;
        continue;
      }
      if (next == 't' || next == 'r' || next == 'n') {
        out += next == 't' ? '\t' : next == 'r' ? '\r' : '\n';
        ++i;
        continue;
      }
    }
    out += raw[i];
  }
  return out;
}

}  // namespace

std::vector<ConfToken> tokenizeConf(std::string_view s) {
  std::vector<ConfToken> out;
  int line = 1;
  size_t i = 0;
  // Steps over one byte, counting lines.
  auto step = [&] {
    if (s[i] == '\n') {
      ++line;
    }
    ++i;
  };
  while (i < s.size()) {
    const char c = s[i];
    if (isSpace(c)) {
      step();
    } else if (c == '#') {
      // The newline itself is left for the space branch, which counts the line.
      while (i < s.size() && s[i] != '\n') {
        ++i;
      }
    } else if (c == ';' || c == '{' || c == '}') {
      const TokenKind kind = c == ';'   ? TokenKind::kSemicolon
                             : c == '{' ? TokenKind::kBlockStart
                                        : TokenKind::kBlockEnd;
      out.push_back({kind, std::string(1, c), i, i + 1, line});
      ++i;
    } else if (c == '"' || c == '\'') {
      ConfToken t{TokenKind::kWord, "", i, 0, line};
      ++i;
      const size_t from = i;
      // A backslash and the byte after it pass together, so \" never closes the token, and step
      // counts newlines inside the quotes.
      while (i < s.size() && s[i] != c) {
        if (s[i] == '\\' && i + 1 < s.size()) {
          step();
        }
        step();
      }
      t.text = unescape(s.substr(from, i - from));
      if (i < s.size()) {
        ++i;
      }
      t.end = i;
      out.push_back(std::move(t));
    } else {
      ConfToken t{TokenKind::kWord, "", i, 0, line};
      // After "$" a "{" opens a variable name ("${name}"), not a block.
      bool variable = false;
      while (i < s.size()) {
        const char ch = s[i];
        // In "${host}s" the "$" sets variable and the "{" is kept; in "($x){" the "x" clears it,
        // so the "{" ends the word and becomes a block token.
        if (ch == '{' && variable) {
          ++i;
          continue;
        }
        variable = false;
        if (ch == '\\' && i + 1 < s.size()) {
          step();
          step();
          continue;
        }
        if (isSpace(ch) || ch == ';' || ch == '{') {
          break;
        }
        variable = ch == '$';
        ++i;
      }
      t.end = i;
      t.text = unescape(s.substr(t.begin, t.end - t.begin));
      out.push_back(std::move(t));
    }
  }
  return out;
}

}  // namespace agent::nginx
