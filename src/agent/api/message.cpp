/*
 * Builds the plain records that handlers use: Request looks up matched wildcard values and query
 * parameters, the latter through percentDecode. The reply builders set the status and JSON content
 * type. writeJSON and errorReply both go through jsonTextReply, so each JSON reply carries the
 * same Content-Type and ends in a line feed.
 */
#include "agent/api/message.h"

#include "base/text.h"

namespace agent::api {

// Returns the first pair with this name. The view points into params, so it stays valid only while
// this Request and its params are unchanged.
std::string_view Request::param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) {
      return v;
    }
  }
  return {};
}

std::string Request::queryValue(std::string_view key) const {
  // Pairs are tried in order and the first decoded key that matches wins, so "a=1&a=2" gives "1".
  // A pair without '=' counts as a key with an empty value.
  for (std::string_view pair : base::split(query, '&')) {
    if (pair.empty()) {
      continue;
    }
    std::string_view k = pair;
    std::string_view v;
    if (size_t eq = pair.find('='); eq != std::string_view::npos) {
      k = pair.substr(0, eq);
      v = pair.substr(eq + 1);
    }
    std::string dk;
    // A malformed escape skips the pair instead of failing the lookup. '+' decodes to a space, so
    // "q=a+b" gives "a b".
    if (!percentDecode(k, &dk, true) || dk != key) {
      continue;
    }
    std::string dv;
    if (!percentDecode(v, &dv, true)) {
      continue;
    }
    return dv;
  }
  return "";
}

namespace {

template <class J>
Reply jsonReply(int status, const J& value) {
  std::string body = base::encodeJSON(value);
  body.push_back('\n');
  return jsonTextReply(status, std::move(body));
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Reply jsonTextReply(int status, std::string body) {
  Reply r;
  r.status = status;
  r.contentType = "application/json; charset=utf-8";
  r.body = std::move(body);
  return r;
}

Reply writeJSON(int status, const base::Json& value) { return jsonReply(status, value); }
Reply writeJSON(int status, const base::SortedJson& value) { return jsonReply(status, value); }

Reply errorReply(int status, std::string_view message) {
  base::Json j;
  j["error"] = std::string(message);
  return writeJSON(status, j);
}

bool percentDecode(std::string_view s, std::string* out, bool plusAsSpace) {
  out->clear();
  out->reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // An escape needs two more characters: for "a%4" (size 3), i is 1 and i + 2 is 3, so
      // decoding fails.
      if (i + 2 >= s.size()) {
        return false;
      }
      int hi = hexVal(s[i + 1]);
      int lo = hexVal(s[i + 2]);
      if (hi < 0 || lo < 0) {
        return false;
      }
      // "%4A" gives 4 * 16 + 10 = 74, 'J'; i then skips both hex digits.
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out->push_back(' ');
    } else {
      out->push_back(c);
    }
  }
  return true;
}

}  // namespace agent::api
