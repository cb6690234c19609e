/*
 * UTF-8 helpers built on decodeRune and appendRune: trimming, field splitting, case mapping and
 * validUtf8 decode one code point at a time and treat an invalid byte as a one-byte 0xFFFD. It
 * also holds ASCII comparison, byte splitting, hex, integer parsing and lexical slash-path
 * cleanup; toLower alone shares state, one lazily created C.UTF-8 locale.
 */
#include "base/text.h"

#include <locale.h>

#include <charconv>
#include <cwctype>

namespace base {

bool isSpaceRune(char32_t r) {
  switch (r) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Precondition: i < s.size(). Worked example: "\xe4\xb8\xad" starts r at 4, then becomes
// (4<<6)|0x38 = 0x138, then (0x138<<6)|0x2D = 0x4E2D, with len 3.
char32_t decodeRune(std::string_view s, size_t i, size_t* len) {
  auto b0 = static_cast<unsigned char>(s[i]);
  *len = 1;
  if (b0 < 0x80) {
    return b0;
  }
  size_t need;
  char32_t r;
  char32_t min;
  // Lead bytes 0xC0, 0xC1 and 0xF5 and above can only start overlong or out-of-range sequences, so
  // they fall to the else branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, r = b0 & 0x07, min = 0x10000;
  } else {
    return 0xFFFD;
  }
  // The sequence needs `need` bytes after i, at indices i+1 through i+need, so a sequence cut
  // short by the end of s is invalid.
  if (i + need >= s.size()) {
    return 0xFFFD;
  }
  for (size_t k = 1; k <= need; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      return 0xFFFD;
    }
    r = (r << 6) | (b & 0x3F);
  }
  // min rejects overlong forms; for example "\xe0\x80\xaf" decodes to 0x2F, which is below 0x800.
  // UTF-16 surrogates are refused as well.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    return 0xFFFD;
  }
  *len = need + 1;
  return r;
}

void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string_view trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t n;
    char32_t r = decodeRune(s, start, &n);
    // An invalid byte decodes as 0xFFFD with length 1; it is not white space, so trimming stops
    // there and the byte is kept.
    if (r == 0xFFFD && n == 1 && static_cast<unsigned char>(s[start]) >= 0x80) {
      break;
    }
    if (!isSpaceRune(r)) {
      break;
    }
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last code point.
    size_t k = end - 1;
    // A code point has at most three continuation bytes, so k moves back at most three bytes and
    // never below start.
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) {
      --k;
    }
    size_t n;
    char32_t r = decodeRune(s, k, &n);
    if (k + n != end) {
      break;  // invalid tail byte: not white space
    }
    if (!isSpaceRune(r)) {
      break;
    }
    end = k;
  }
  return s.substr(start, end - start);
}

namespace {

locale_t utf8Locale() {
  static locale_t loc = [] {
    // newlocale returns (locale_t)0 on failure; the static caches that result as well, and the
    // locale is kept for the life of the process.
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

}  // namespace

std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = utf8Locale();
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : static_cast<char>(b));
      ++i;
      continue;
    }
    size_t n;
    char32_t r = decodeRune(s, i, &n);
    if (r == 0xFFFD && n == 1) {
      out.push_back(s[i]);
      ++i;
      continue;
    }
    // Without the locale, non-ASCII code points are copied unchanged; with it, U+212A (Kelvin
    // sign) maps to k, as the tests expect.
    char32_t lower = loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc)) : r;
    appendRune(out, lower);
    i += n;
  }
  return out;
}

// Only A-Z are folded; every other byte, any non-ASCII byte included, must match exactly.
bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) {
      return false;
    }
  }
  return true;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool endsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }
bool contains(std::string_view s, std::string_view needle) {
  return s.find(needle) != std::string_view::npos;
}

// Each separator closes a field, so n separators give n+1 parts: "a,,b" with ',' gives {"a", "",
// "b"}.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t n;
    while (i < s.size() && isSpaceRune(decodeRune(s, i, &n))) {
      i += n;
    }
    size_t start = i;
    while (i < s.size()) {
      char32_t r = decodeRune(s, i, &n);
      if (isSpaceRune(r)) {
        break;
      }
      i += n;
    }
    if (i > start) {
      out.push_back(s.substr(start, i - start));
    }
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      out.append(sep);
    }
    out.append(parts[i]);
  }
  return out;
}

std::string hexLower(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

bool parseInt64(std::string_view s, long long* out) {
  if (s.empty()) {
    return false;
  }
  const char* first = s.data();
  const char* last = s.data() + s.size();
  // std::from_chars accepts a leading '-' but not '+', so '+' is skipped here. "+-5" and a lone
  // "+" are refused, and overflow gives result_out_of_range.
  if (*first == '+') {
    ++first;
    if (first == last || *first == '-') {
      return false;
    }
  }
  long long v = 0;
  auto [ptr, ec] = std::from_chars(first, last, v);
  if (ec != std::errc() || ptr != last) {
    return false;
  }
  *out = v;
  return true;
}

std::string pathJoin(std::string_view a, std::string_view b) {
  // An empty side is not joined, so pathJoin("", "b") is "b" rather than "/b".
  if (a.empty()) {
    return pathClean(b);
  }
  if (b.empty()) {
    return pathClean(a);
  }
  std::string s(a);
  s.push_back('/');
  s.append(b);
  return pathClean(s);
}

std::string_view pathBase(std::string_view p) {
  // Trailing slashes are dropped first, but never the last byte, so "///" becomes "/" and
  // "/usr/bin/" gives "bin".
  while (p.size() > 1 && p.back() == '/') {
    p.remove_suffix(1);
  }
  if (p.empty()) {
    return ".";
  }
  if (p == "/") {
    return "/";
  }
  size_t i = p.rfind('/');
  return i == std::string_view::npos ? p : p.substr(i + 1);
}

std::string pathDir(std::string_view p) {
  size_t i = p.rfind('/');
  if (i == std::string_view::npos) {
    return ".";
  }
  // Keeping the slash lets "/x" give "/" instead of an empty dir; "a/b" gives "a/", which is
  // cleaned to "a".
  return pathClean(p.substr(0, i + 1));
}

std::string pathClean(std::string_view p) {
  if (p.empty()) {
    return ".";
  }
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  for (std::string_view part : split(p, '/')) {
    if (part.empty() || part == ".") {
      continue;
    }
    // ".." removes the previous name. At the root it is dropped ("/.." is "/"), while a relative
    // path keeps its leading ones ("../../x").
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      out.push_back('/');
    }
    out.append(parts[i]);
  }
  if (out.empty()) {
    return ".";
  }
  return out;
}

std::string validUtf8(std::string_view text, size_t limit) {
  static constexpr std::string_view kEllipsis = "…";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t n = 0;
    const char32_t r = decodeRune(text, i, &n);
    // Only a stray byte becomes U+FFFD, and each stray byte gets its own replacement; a valid
    // sequence, a literal U+FFFD included, is copied as it is.
    if (r == 0xFFFD && n == 1 && static_cast<unsigned char>(text[i]) >= 0x80) {
      appendRune(out, 0xFFFD);
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  if (out.size() <= limit) {
    return out;
  }
  // Valid UTF-8 now: a character starts at any byte that is not a
  // continuation byte.
  size_t cut = limit >= kEllipsis.size() ? limit - kEllipsis.size() : 0;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  out.resize(cut);
  // Below 3 bytes no ellipsis fits, so a limit under 3 yields an empty string.
  if (limit >= kEllipsis.size()) {
    out.append(kEllipsis);
  }
  return out;
}

std::string tailText(std::string_view text, size_t limit) {
  std::string_view t = trimSpace(text);
  if (t.size() <= limit) {
    return std::string(t);
  }
  std::string out("…（已截断）");
  // The last limit bytes come after the marker, so the result can be longer than limit and may
  // start in the middle of a character.
  out.append(t.substr(t.size() - limit));
  return out;
}

}  // namespace base
