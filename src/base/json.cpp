/*
 * Writes and reads JSON on top of nlohmann::json. encode() walks a value recursively, handing
 * strings to appendString and reals to appendDouble. It is instantiated for both the ordered and
 * the sorted type, so key order is whatever the value's type keeps. Reading goes from the body
 * through parseFirstValue to decodeObject, which matches each key to a JsonField. assign() then
 * converts the value by the field's pointer type, with decodeInt64 and decodeString doing the
 * strict conversions.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>
#include <sstream>

#include "base/text.h"

namespace base {

namespace {

// Bytes that the writer never copies as they are.
constexpr bool needsCare(unsigned char c) {
  // Bytes from 0x80 up are stopped here so the UTF-8 path can check them, and <, > and & so they
  // are escaped rather than copied.
  return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80;
}

void appendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // Copy the run of plain bytes in one go.
    size_t run = i;
    // Scanning to the next byte that needs care and appending the whole run at once avoids one
    // push_back per ordinary byte.
    while (run < s.size() && !needsCare(static_cast<unsigned char>(s[run]))) {
      ++run;
    }
    out.append(s.data() + i, run - i);
    i = run;
    if (i >= s.size()) {
      break;
    }
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:  // <, >, & and other control characters
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
      }
      ++i;
      continue;
    }
    size_t n;
    char32_t r = decodeRune(s, i, &n);
    // A U+FFFD result one byte long marks an invalid byte and is written as U+FFFD itself. A
    // U+FFFD that was genuinely in the input is longer and is copied as is.
    if (r == 0xFFFD && n == 1) {
      out += "\xEF\xBF\xBD";
    } else if (r == 0x2028) {
      out += "\\u2028";
    } else if (r == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

void appendDouble(std::string& out, double d) {
  // JSON has no NaN or infinity, so these values are written as null.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // This branch also catches -0.0, which would otherwise print as -0.
  if (d == 0) {
    out += "0";
    return;
  }
  char buf[64];
  double a = std::fabs(d);
  std::to_chars_result res;
  // Without a precision, to_chars writes the shortest text that reads back to the same double.
  // Fixed notation in the middle range gives 12.3 and 100; scientific outside it keeps values like
  // 1e-7 or 1e21 short.
  if (a < 1e-6 || a >= 1e21) {
    res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  } else {
    res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  }
  out.append(buf, res.ptr);
}

template <class J>
void encode(std::string& out, const J& v) {
  // Both JSON types share the value_t enumeration, so one switch serves either instantiation.
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      break;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      appendDouble(out, v.template get<double>());
      break;
    case nlohmann::json::value_t::string:
      appendString(out, v.template get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        encode(out, e);
      }
      out.push_back(']');
      break;
    }
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      // The value's own type sets the iteration order: insertion order for Json, ascending key
      // bytes for SortedJson.
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        appendString(out, it.key());
        out.push_back(':');
        encode(out, it.value());
      }
      out.push_back('}');
      break;
    }
    // Binary values have no JSON text form, so they are written as null.
    case nlohmann::json::value_t::binary:
      out += "null";
      break;
  }
}

const char* typeName(const Json& v) { return v.type_name(); }

}  // namespace

void appendJSONString(std::string& out, std::string_view s) { appendString(out, s); }

std::string encodeJSON(const Json& value) {
  std::string out;
  encode(out, value);
  return out;
}

std::string encodeJSON(const SortedJson& value) {
  std::string out;
  encode(out, value);
  return out;
}

Result<Json> parseFirstValue(std::string_view text) {
  // A non-strict parse reads one value and leaves what follows it alone.
  try {
    Json j;
    std::istringstream in{std::string(text)};
    in >> j;
    return j;
  } catch (const nlohmann::json::exception& e) {
    // Parse errors come back as kInvalid carrying the library's message; this includes empty or
    // whitespace-only text.
    return fail(Error::invalid(e.what()));
  }
}

Result<void> decodeInt64(const Json& v, int64_t* out) {
  if (v.is_null()) {
    return {};
  }
  // nlohmann counts unsigned values as integers too, so this branch excludes them. Non-negative
  // numbers read from text are stored unsigned, so 8080 takes the next branch.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    *out = v.get<int64_t>();
    return {};
  }
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    // Values above INT64_MAX, such as 9223372036854775808, fall through to the error. Reals such
    // as 1.5 or 1e3 match neither branch.
    if (u <= static_cast<uint64_t>(INT64_MAX)) {
      *out = static_cast<int64_t>(u);
      return {};
    }
  }
  return fail(Error::invalid(std::string("cannot decode ") + typeName(v) + " into an integer"));
}

Result<void> decodeString(const Json& v, std::string* out) {
  if (v.is_null()) {
    return {};
  }
  if (!v.is_string()) {
    return fail(Error::invalid(std::string("cannot decode ") + typeName(v) + " into a string"));
  }
  *out = v.get<std::string>();
  return {};
}

namespace {

Result<void> assign(const Json& v, const JsonField::Target& target) {
  return std::visit(
      [&](auto* p) -> Result<void> {
        using T = std::remove_pointer_t<decltype(p)>;
        if (v.is_null()) {
          return {};
        }
        if constexpr (std::is_same_v<T, std::string>) {
          return decodeString(v, p);
        } else if constexpr (std::is_same_v<T, bool>) {
          if (!v.is_boolean()) {
            return fail(
                Error::invalid(std::string("cannot decode ") + typeName(v) + " into a bool"));
          }
          *p = v.get<bool>();
          return {};
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return decodeInt64(v, p);
        } else {
          // The list branch needs every element to be a string. A null element passes decodeString
          // untouched and so adds an empty string. The target is replaced only after all elements
          // convert, so a failing list leaves it as it was.
          if (!v.is_array()) {
            return fail(
                Error::invalid(std::string("cannot decode ") + typeName(v) + " into a list"));
          }
          std::vector<std::string> list;
          list.reserve(v.size());
          for (const auto& e : v) {
            std::string s;
            if (auto r = decodeString(e, &s); !r) {
              return r;
            }
            list.push_back(std::move(s));
          }
          *p = std::move(list);
          return {};
        }
      },
      target);
}

}  // namespace

// Fields are written as their keys are met, so a failure on a later key leaves earlier fields
// already assigned.
Result<void> decodeObject(std::string_view body, std::initializer_list<JsonField> fields) {
  auto parsed = parseFirstValue(body);
  if (!parsed) {
    return fail(parsed.error());
  }
  const Json& obj = *parsed;
  if (obj.is_null()) {
    return {};  // a literal null decodes into nothing
  }
  if (!obj.is_object()) {
    return fail(Error::invalid(std::string("cannot decode ") + typeName(obj) + " into an object"));
  }
  // Keys are taken in input order; a later key for the same field wins.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const JsonField* match = nullptr;
    for (const auto& f : fields) {
      if (f.key == it.key()) {
        match = &f;
        break;
      }
    }
    // The exact pass covers all fields first, so a field whose key matches exactly is chosen over
    // one that matches only by case folding.
    if (match == nullptr) {
      for (const auto& f : fields) {
        if (equalFoldASCII(f.key, it.key())) {
          match = &f;
          break;
        }
      }
    }
    if (match == nullptr) {
      continue;
    }
    if (auto r = assign(it.value(), match->target); !r) {
      return r;
    }
  }
  return {};
}

}  // namespace base
