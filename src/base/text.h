#pragma once

#include <string>
#include <string_view>
#include <vector>

// Text helpers shared by every module. Pure functions over UTF-8 bytes.
namespace base {

// Removes leading and trailing Unicode white space (ASCII space, \t \n \v \f
// \r, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000).
std::string_view trimSpace(std::string_view s);

// Unicode simple lower-case mapping, code point by code point. Invalid UTF-8
// bytes are copied unchanged.
std::string toLower(std::string_view s);

// ASCII-only case-insensitive equality.
bool equalFoldASCII(std::string_view a, std::string_view b);

bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
bool contains(std::string_view s, std::string_view needle);

// Splits at every occurrence of sep (like strings.Split): "a\nb\n" gives
// {"a", "b", ""}; an empty input gives {""}.
std::vector<std::string_view> split(std::string_view s, char sep);
// Splits at runs of white space, dropping empty fields.
std::vector<std::string_view> fields(std::string_view s);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// Decodes one UTF-8 code point at s[i]. Returns the code point and sets len to
// the bytes used; an invalid byte yields 0xFFFD with len 1.
char32_t decodeRune(std::string_view s, size_t i, size_t* len);
void appendRune(std::string& out, char32_t r);
bool isSpaceRune(char32_t r);

// Lower-case hexadecimal of bytes, high nibble first.
std::string hexLower(std::string_view bytes);

// Parses a decimal integer (optional sign) that fills the whole text; false
// on anything else, including overflow.
bool parseInt64(std::string_view s, long long* out);

// Path helpers for slash paths.
std::string pathJoin(std::string_view a, std::string_view b);
std::string_view pathBase(std::string_view p);
std::string pathDir(std::string_view p);  // cleaned; "." when there is no slash
// Lexical clean of a slash path (like path.Clean).
std::string pathClean(std::string_view p);

// text as valid UTF-8 of at most limit bytes: every byte that does not
// belong to a valid sequence becomes U+FFFD, and a longer text is cut on a
// character boundary and ends with "…" (the ellipsis within the limit).
std::string validUtf8(std::string_view text, size_t limit);

// text trimmed; when longer than limit bytes, "…（已截断）" and its last
// limit bytes (cut on bytes, not characters).
std::string tailText(std::string_view text, size_t limit);

}  // namespace base
