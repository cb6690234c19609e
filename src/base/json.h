#pragma once

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace base {

// Every JSON value the agent builds. Insertion order is kept, so records list
// their fields in declaration order; replies that are maps insert their keys in
// ascending byte order (or are built as SortedJson and converted).
using Json = nlohmann::ordered_json;
using SortedJson = nlohmann::json;

// Compact JSON text following the agent's one writer: <, >, &, U+2028 and
// U+2029 inside strings as \u003c \u003e \u0026 \u2028 \u2029; other UTF-8 as
// is (invalid bytes become U+FFFD); integers plain; reals in shortest form
// (12.3, 0, 100). No trailing line feed.
std::string encodeJSON(const Json& value);
std::string encodeJSON(const SortedJson& value);
// Appends s to out as one JSON string of that writer, quotes included: for
// replies too large to build as a Json value first.
void appendJSONString(std::string& out, std::string_view s);

// A destination field of a request record.
struct JsonField {
  using Target = std::variant<std::string*, bool*, int64_t*, std::vector<std::string>*>;
  std::string_view key;
  Target target;
};

// Decodes one JSON object into fields by the agent's one reader: a key matches
// a field exactly, else without regard to ASCII case; unknown keys are ignored;
// null leaves a field as it is; a wrong type (a string for a number, 1.5 for
// an integer) fails; text after the first JSON value is ignored. Any failure
// is an Error of kind kInvalid whose message describes the cause (callers
// answer "invalid JSON").
Result<void> decodeObject(std::string_view body, std::initializer_list<JsonField> fields);

// Parses the first JSON value of text, ignoring what follows it.
Result<Json> parseFirstValue(std::string_view text);

// Type-strict conversions of one decoded value, for callers that decode maps.
// A null value leaves the target as it is.
Result<void> decodeInt64(const Json& v, int64_t* out);
Result<void> decodeString(const Json& v, std::string* out);

}  // namespace base
