/*
 * YAML text is turned into JSON values, JSON values are validated against a subset of JSON Schema,
 * and HTTP replies are checked against an OpenAPI document. yamlToJson parses with libyaml, and
 * fromNode maps each node, typing unquoted scalars. ApiDocument::load reads a file through that
 * path. checkReply picks the best-matching path template and response for a request, follows a
 * response reference, and hands the parsed body to check. check walks the schema's keywords
 * recursively and records each failure with the pointer-style location where it arose. holds runs
 * check into a throwaway list, for oneOf, anyOf and not.
 */
#include "support/openapi_check.h"

#include <re2/re2.h>
#include <yaml.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

namespace support {

namespace {

using Json = nlohmann::json;

// A plain scalar as YAML's core schema types it.
Json plainScalar(const std::string& s) {
  static const RE2 integer(R"([-+]?[0-9]+)");
  static const RE2 real(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)");
  // An empty plain scalar, as in "key:" with nothing after it, is null.
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") {
    return nullptr;
  }
  if (s == "true" || s == "True" || s == "TRUE") {
    return true;
  }
  if (s == "false" || s == "False" || s == "FALSE") {
    return false;
  }
  if (RE2::FullMatch(s, integer)) {
    try {
      // stoll throws for digits beyond 64 bits; such a value is kept as a string rather than
      // turned into a float.
      return std::stoll(s);
    } catch (const std::exception&) {
      return s;
    }
  }
  // Covers forms such as ".5", "1." and "1e3"; "1e3" fails the integer pattern and becomes the
  // double 1000.0.
  if (RE2::FullMatch(s, real)) {
    return std::stod(s);
  }
  return s;
}

Json fromNode(yaml_document_t* doc, yaml_node_t* node, int depth) {
  // Below 200 levels of nesting a node becomes null instead of being followed further.
  if (node == nullptr || depth > 200) {
    return nullptr;
  }
  switch (node->type) {
    case YAML_SCALAR_NODE: {
      std::string text(reinterpret_cast<const char*>(node->data.scalar.value),
                       node->data.scalar.length);
      // Only unquoted scalars are typed, so a quoted "true" or "12" stays a string.
      return node->data.scalar.style == YAML_PLAIN_SCALAR_STYLE ? plainScalar(text) : Json(text);
    }
    case YAML_SEQUENCE_NODE: {
      Json out = Json::array();
      for (yaml_node_item_t* i = node->data.sequence.items.start; i < node->data.sequence.items.top;
           ++i) {
        out.push_back(fromNode(doc, yaml_document_get_node(doc, *i), depth + 1));
      }
      return out;
    }
    case YAML_MAPPING_NODE: {
      Json out = Json::object();
      for (yaml_node_pair_t* p = node->data.mapping.pairs.start; p < node->data.mapping.pairs.top;
           ++p) {
        yaml_node_t* key = yaml_document_get_node(doc, p->key);
        // Keys that are not scalars are dropped; when a key repeats, the later value overwrites
        // the earlier one.
        if (key == nullptr || key->type != YAML_SCALAR_NODE) {
          continue;
        }
        std::string name(reinterpret_cast<const char*>(key->data.scalar.value),
                         key->data.scalar.length);
        out[name] = fromNode(doc, yaml_document_get_node(doc, p->value), depth + 1);
      }
      return out;
    }
    case YAML_NO_NODE:
      break;
  }
  return nullptr;
}

// What a schema keyword may say without checking anything.
const std::set<std::string>& annotations() {
  static const std::set<std::string> keys = {
      "description", "example",  "examples",  "default",  "title",         "summary",     "format",
      "deprecated",  "readOnly", "writeOnly", "$comment", "discriminator", "externalDocs"};
  return keys;
}

std::string typeOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer";
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "other";
  }
}

bool hasType(const Json& v, const std::string& type) {
  const std::string t = typeOf(v);
  if (t == type) {
    return true;
  }
  if (type == "number") {
    return t == "integer";
  }
  if (type == "integer" && t == "number") {
    const double d = v.get<double>();
    return std::isfinite(d) && std::floor(d) == d;
  }
  return false;
}

// Code points of a UTF-8 text.
size_t codePoints(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) {
    // Continuation bytes (10xxxxxx) are not counted, so the two bytes of "é" count as one.
    n += (c & 0xC0) != 0x80;
  }
  return n;
}

std::string brief(const Json& v) {
  std::string s = v.dump();
  // 117 characters plus "..." keep every brief at 120 characters or fewer.
  return s.size() > 120 ? s.substr(0, 117) + "..." : s;
}

void check(const Json& root, const Json& schema, const Json& value, const std::string& at,
           std::vector<std::string>* faults, int depth);

const Json* resolve(const Json& root, const std::string& ref) {
  // Only references within the document resolve. "#/components/schemas/X" becomes the pointer
  // "/components/schemas/X", and "#" alone is the whole document. A malformed pointer throws and
  // is treated as unresolved.
  if (!ref.starts_with("#")) {
    return nullptr;
  }
  try {
    const Json::json_pointer p(ref.substr(1));
    return root.contains(p) ? &root.at(p) : nullptr;
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Whether value holds schema, without collecting why not.
bool holds(const Json& root, const Json& schema, const Json& value, int depth) {
  std::vector<std::string> faults;
  // depth is carried into the nested check, so a loop through oneOf, anyOf or not still reaches
  // the cap.
  check(root, schema, value, "", &faults, depth + 1);
  return faults.empty();
}

void check(const Json& root, const Json& schema, const Json& value, const std::string& at,
           std::vector<std::string>* faults, int depth) {
  auto fault = [&](const std::string& why) {
    faults->push_back((at.empty() ? "/" : at) + ": " + why);
  };
  // A $ref cycle recurses until this bound and then ends with one fault.
  if (depth > 64) {
    fault("schema nests too deep (a $ref loop?)");
    return;
  }
  // The schema true allows any value; false allows none.
  if (schema.is_boolean()) {
    if (!schema.get<bool>()) {
      fault("no value is allowed here");
    }
    return;
  }
  if (!schema.is_object()) {
    fault("the schema is not an object");
    return;
  }
  for (const auto& [key, rule] : schema.items()) {
    // Annotations and "x-" extensions are skipped. Any keyword not handled below is reported as a
    // fault, so a document may use only these.
    if (annotations().contains(key) || key.starts_with("x-")) {
      continue;
    }
    if (key == "$ref") {
      const Json* target = resolve(root, rule.get<std::string>());
      if (target == nullptr) {
        fault("unresolved $ref " + rule.get<std::string>());
      } else {
        // The target is checked at the same location, and the sibling keywords of $ref are
        // evaluated too.
        check(root, *target, value, at, faults, depth + 1);
      }
    } else if (key == "type") {
      bool ok = false;
      // A single type name is wrapped as a one-element array; the value passes when any listed
      // type fits.
      for (const Json& t : rule.is_array() ? rule : Json::array({rule})) {
        ok = ok || hasType(value, t.get<std::string>());
      }
      if (!ok) {
        fault("want type " + rule.dump() + ", got " + brief(value));
      }
    } else if (key == "const") {
      if (value != rule) {
        fault("want " + rule.dump() + ", got " + brief(value));
      }
    } else if (key == "enum") {
      if (std::find(rule.begin(), rule.end(), value) == rule.end()) {
        fault("want one of " + rule.dump() + ", got " + brief(value));
      }
    } else if (key == "required") {
      // required, properties, additionalProperties, items and the size and length bounds each
      // apply only to values of their type; other values pass them.
      if (value.is_object()) {
        for (const Json& name : rule) {
          if (!value.contains(name.get<std::string>())) {
            fault("missing required key \"" + name.get<std::string>() + "\"");
          }
        }
      }
    } else if (key == "properties") {
      if (value.is_object()) {
        for (const auto& [name, sub] : rule.items()) {
          // Properties missing from the value are not checked here; only required reports absent
          // keys.
          if (auto it = value.find(name); it != value.end()) {
            check(root, sub, *it, at + "/" + name, faults, depth + 1);
          }
        }
      }
    } else if (key == "additionalProperties") {
      if (value.is_object()) {
        // Only keys not named under the sibling properties are checked against this rule. With the
        // rule false, each extra key gets "no value is allowed here".
        const Json& props = schema.contains("properties") ? schema["properties"] : Json::object();
        for (const auto& [name, v] : value.items()) {
          if (!props.contains(name)) {
            check(root, rule, v, at + "/" + name, faults, depth + 1);
          }
        }
      }
    } else if (key == "items") {
      if (value.is_array()) {
        for (size_t i = 0; i < value.size(); ++i) {
          check(root, rule, value[i], at + "/" + std::to_string(i), faults, depth + 1);
        }
      }
    } else if (key == "minItems" || key == "maxItems") {
      if (value.is_array() && (key == "minItems" ? value.size() < rule.get<size_t>()
                                                 : value.size() > rule.get<size_t>())) {
        fault(key + " " + rule.dump() + ", got " + std::to_string(value.size()) + " items");
      }
    } else if (key == "minimum" || key == "maximum" || key == "exclusiveMinimum" ||
               key == "exclusiveMaximum") {
      if (value.is_number()) {
        const double v = value.get<double>();
        const double limit = rule.get<double>();
        // The exclusive bounds are read as numbers, not as flags on minimum and maximum.
        const bool ok = key == "minimum"            ? v >= limit
                        : key == "maximum"          ? v <= limit
                        : key == "exclusiveMinimum" ? v > limit
                                                    : v < limit;
        if (!ok) {
          fault(key + " " + rule.dump() + ", got " + value.dump());
        }
      }
    } else if (key == "minLength" || key == "maxLength") {
      if (value.is_string()) {
        // Length is counted in code points, so "é" has length 1.
        const size_t n = codePoints(value.get<std::string>());
        if (key == "minLength" ? n < rule.get<size_t>() : n > rule.get<size_t>()) {
          fault(key + " " + rule.dump() + ", got " + brief(value));
        }
      }
    } else if (key == "pattern") {
      if (value.is_string()) {
        // The pattern is compiled for every value. PartialMatch leaves it unanchored, so "a"
        // matches "cat" unless the pattern uses ^ and $.
        const RE2 re(rule.get<std::string>());
        if (!re.ok()) {
          fault("pattern " + rule.dump() + " does not compile");
        } else if (!RE2::PartialMatch(value.get<std::string>(), re)) {
          fault("pattern " + rule.dump() + " does not match " + brief(value));
        }
      }
    } else if (key == "oneOf" || key == "anyOf") {
      size_t matched = 0;
      for (const Json& sub : rule) {
        matched += holds(root, sub, value, depth) ? 1 : 0;
      }
      // Example: when 2 of 3 subschemas hold, oneOf fails and anyOf passes; when none holds, both
      // fail.
      if (key == "oneOf" ? matched != 1 : matched == 0) {
        fault(key + ": " + std::to_string(matched) + " of " + std::to_string(rule.size()) +
              " schemas hold " + brief(value));
      }
    } else if (key == "allOf") {
      for (const Json& sub : rule) {
        // Faults from each subschema are reported directly, at the same location.
        check(root, sub, value, at, faults, depth + 1);
      }
    } else if (key == "not") {
      if (holds(root, rule, value, depth)) {
        fault("a schema under \"not\" holds " + brief(value));
      }
    } else {
      fault("the validator does not know the keyword \"" + key + "\"");
    }
  }
}

// The segments of a path.
std::vector<std::string_view> segments(std::string_view path) {
  // "/a/b" gives "", "a" and "b"; an empty path gives one empty segment, and a trailing slash
  // gives an empty last one.
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t slash = path.find('/', start);
    const size_t end = slash == std::string_view::npos ? path.size() : slash;
    out.push_back(path.substr(start, end - start));
    if (slash == std::string_view::npos) {
      break;
    }
    start = slash + 1;
  }
  return out;
}

// How well template matches path: -1 when it does not, else the number of
// its literal segments (the most literal template wins).
int matchScore(std::string_view tmpl, std::string_view path) {
  // Example: "/users/{id}" against "/users/7" has three segments on each side and scores 2, since
  // the leading empty segment counts as literal. "/users/me" scores 3 against "/users/me", so that
  // template wins.
  const auto want = segments(tmpl);
  const auto got = segments(path);
  if (want.size() != got.size()) {
    return -1;
  }
  int literal = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i].starts_with('{') && want[i].ends_with('}')) {
      // A parameter must not be empty: "/users/" does not match "/users/{id}".
      if (got[i].empty()) {
        return -1;
      }
    } else if (want[i] != got[i]) {
      return -1;
    } else {
      ++literal;
    }
  }
  return literal;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// The media type of a Content-Type value: before any parameter, trimmed,
// lower-cased.
std::string mediaType(std::string_view contentType) {
  // Example: "application/json; charset=utf-8" gives "application/json". Only spaces are trimmed.
  std::string_view t = contentType.substr(0, contentType.find(';'));
  while (!t.empty() && t.back() == ' ') {
    t.remove_suffix(1);
  }
  while (!t.empty() && t.front() == ' ') {
    t.remove_prefix(1);
  }
  return lower(t);
}

}  // namespace

std::expected<Json, std::string> yamlToJson(std::string_view text) {
  yaml_parser_t parser;
  if (yaml_parser_initialize(&parser) == 0) {
    return std::unexpected("libyaml: cannot make a parser");
  }
  // The guards free the parser, and later the document, on every return path.
  std::unique_ptr<yaml_parser_t, void (*)(yaml_parser_t*)> parserGuard(&parser, yaml_parser_delete);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  yaml_document_t doc;
  // Only the first document in the text is loaded. problem_mark.line counts from zero, hence the
  // +1.
  if (yaml_parser_load(&parser, &doc) == 0) {
    return std::unexpected(std::string("YAML: ") + (parser.problem ? parser.problem : "error") +
                           " at line " + std::to_string(parser.problem_mark.line + 1));
  }
  std::unique_ptr<yaml_document_t, void (*)(yaml_document_t*)> docGuard(&doc, yaml_document_delete);
  // Text with no document has no root node, which fromNode turns into null.
  return fromNode(&doc, yaml_document_get_root_node(&doc), 0);
}

void checkSchema(const Json& root, const Json& schema, const Json& value, const std::string& at,
                 std::vector<std::string>* faults) {
  check(root, schema, value, at, faults, 0);
}

std::expected<ApiDocument, std::string> ApiDocument::load(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    return std::unexpected("cannot read " + path);
  }
  std::stringstream text;
  text << in.rdbuf();
  auto doc = yamlToJson(text.str());
  if (!doc) {
    return std::unexpected(path + ": " + doc.error());
  }
  return ApiDocument(std::move(*doc));
}

std::string ApiDocument::checkReply(std::string_view method, std::string_view target, int status,
                                    std::string_view contentType, std::string_view body) const {
  // The query string is dropped before the path is matched.
  const std::string_view path = target.substr(0, target.find('?'));
  std::string m = lower(method);
  const bool head = m == "head";
  // HEAD is matched against the get operation; further down, its body is never checked.
  if (head) {
    m = "get";
  }
  const Json* op = nullptr;
  std::string opPath;
  int best = -1;
  if (doc_.contains("paths")) {
    for (const auto& [tmpl, item] : doc_["paths"].items()) {
      const int score = matchScore(tmpl, path);
      // The strict > keeps the first template with the best score, in the order of the document's
      // keys. A template without this method never wins.
      if (score > best && item.is_object() && item.contains(m)) {
        best = score;
        op = &item[m];
        opPath = tmpl;
      }
    }
  }
  if (op == nullptr) {
    // Paths or methods the document does not describe pass without a check.
    return "";
  }
  const std::string what = std::string(method) + " " + std::string(target) + " (" + opPath +
                           ") answered " + std::to_string(status) + ": ";
  const std::string media = mediaType(contentType);
  const bool json = media == "application/json";
  const Json& responses = op->contains("responses") ? (*op)["responses"] : Json::object();
  const std::string code = std::to_string(status);
  const Json* response = nullptr;
  // Example: for 404 the keys tried are "404", then "4XX", then "default".
  for (const std::string& key : {code, code.substr(0, 1) + "XX", std::string("default")}) {
    if (responses.contains(key)) {
      response = &responses[key];
      break;
    }
  }
  if (response == nullptr) {
    // A non-JSON reply with an undocumented status passes.
    return json ? what + "status not documented" : "";
  }
  if (response->contains("$ref")) {
    // Only one level of response reference is followed.
    response = resolve(doc_, (*response)["$ref"].get<std::string>());
    if (response == nullptr) {
      return what + "unresolved response $ref";
    }
  }
  if (!response->contains("content")) {
    // When the response documents no body, only a non-empty JSON reply is reported.
    return json && !body.empty() ? what + "a JSON body where the document has none" : "";
  }
  const Json* schema = nullptr;
  bool mediaDocumented = false;
  // When several content types reduce to the same media type, the last one wins; its schema is
  // null when the entry has none.
  for (const auto& [type, content] : (*response)["content"].items()) {
    if (mediaType(type) == media) {
      mediaDocumented = true;
      schema = content.contains("schema") ? &content["schema"] : nullptr;
    }
  }
  if (!mediaDocumented) {
    return json ? what + "media type " + std::string(contentType) + " not documented" : "";
  }
  if (!json || head || schema == nullptr) {
    return "";
  }
  // With exceptions off, a body that is not JSON gives a discarded value instead of throwing.
  Json value = Json::parse(body, nullptr, false);
  if (value.is_discarded()) {
    return what + "the body is not JSON: " + std::string(body.substr(0, 200));
  }
  std::vector<std::string> faults;
  checkSchema(doc_, *schema, value, "", &faults);
  if (faults.empty()) {
    return "";
  }
  std::string out = what + "the body does not hold the schema:";
  for (const std::string& f : faults) {
    out += "\n  " + f;
  }
  // The body is cut to its first 2000 bytes.
  return out + "\n  body: " + std::string(body.substr(0, 2000));
}

}  // namespace support
