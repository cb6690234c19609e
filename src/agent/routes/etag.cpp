/*
 * Computes entity tags for route file bytes and checks If-Match header values against them.
 * routeETag hashes and quotes the bytes. ifMatchAllows trims the header and handles the empty and
 * "*" forms directly. Any other header is split by parseTags, and each token is compared byte for
 * byte with the current tag. ifMatchAllowsFile reads the file first, and the reply helpers build
 * 412 answers or attach the tag.
 */
#include "agent/routes/etag.h"

#include <vector>

#include "base/crypto.h"
#include "base/file.h"
#include "base/text.h"

namespace agent {

namespace {

// 32 hexadecimal characters keep 128 bits of the digest; with the two quotes a tag is 34
// characters long.
constexpr size_t kTagHexChars = 32;

// Splits an If-Match list into its entity tags; false when it is malformed
// (a tag not quoted, or text between tags other than commas and blanks).
bool parseTags(std::string_view list, std::vector<std::string_view>* tags) {
  size_t i = 0;
  auto skipSeparators = [&] {
    while (i < list.size() && (list[i] == ' ' || list[i] == '\t' || list[i] == ',')) {
      ++i;
    }
  };
  for (skipSeparators(); i < list.size(); skipSeparators()) {
    const size_t start = i;
    // The "W/" stays inside the token, so a weak tag can never equal a routeETag result, which has
    // no prefix.
    if (list.substr(i, 2) == "W/") {
      i += 2;
    }
    if (i >= list.size() || list[i] != '"') {
      return false;
    }
    // Quotes carry no escapes, so the next quote closes the tag; "\"abc" has none and fails.
    const size_t close = list.find('"', i + 1);
    if (close == std::string_view::npos) {
      return false;
    }
    i = close + 1;
    // Only a separator or the end may follow a closing quote, so a tag followed by "x" is
    // malformed.
    if (i < list.size() && list[i] != ',' && list[i] != ' ' && list[i] != '\t') {
      return false;
    }
    tags->push_back(list.substr(start, i - start));
  }
  return true;
}

}  // namespace

std::string routeETag(std::string_view content) {
  return "\"" + base::hexLower(base::sha256(content)).substr(0, kTagHexChars) + "\"";
}

bool ifMatchAllows(std::string_view ifMatch, const std::optional<std::string>& current) {
  ifMatch = base::trimSpace(ifMatch);
  if (ifMatch.empty()) {
    return true;
  }
  // "*" counts only as the whole trimmed header; inside a list it is unquoted and fails parsing.
  if (ifMatch == "*") {
    return current.has_value();
  }
  std::vector<std::string_view> tags;
  if (!parseTags(ifMatch, &tags) || !current) {
    return false;
  }
  const std::string tag = routeETag(*current);
  for (std::string_view t : tags) {
    if (t == tag) {
      return true;
    }
  }
  return false;
}

// An empty header returns before any file read.
bool ifMatchAllowsFile(std::string_view ifMatch, const std::string& path) {
  if (base::trimSpace(ifMatch).empty()) {
    return true;
  }
  std::optional<std::string> current;
  if (!path.empty()) {
    // A read error (c false) and a missing file (*c empty) both leave current unset, so "*" and
    // every tag are refused.
    if (auto c = base::readFileIfExists(path); c && *c) {
      current = std::move(**c);
    }
  }
  return ifMatchAllows(ifMatch, current);
}

api::Reply preconditionFailed() { return api::errorReply(412, kPreconditionFailed); }

api::Reply preconditionFailed(std::string_view domain) {
  base::SortedJson out = base::SortedJson::object();
  out["domain"] = domain;
  out["error"] = kPreconditionFailed;
  return api::writeJSON(412, out);
}

void addETag(api::Reply& reply, std::string_view content) {
  reply.headers.emplace_back("ETag", routeETag(content));
}

}  // namespace agent
