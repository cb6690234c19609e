#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

// The agent's replies held against docs/openapi.yaml: the document read as
// JSON (libyaml), and a validator of the JSON Schema keywords the document
// uses, so that the end-to-end client checks every reply it gets.
namespace support {

// A YAML text as JSON: mappings as objects (keys as their text), sequences
// as arrays; a plain scalar is null, a boolean, an integer or a real where
// YAML's core schema reads it so, and every other scalar a string. Errors:
// the text is not one YAML document, with libyaml's reason and line.
std::expected<nlohmann::json, std::string> yamlToJson(std::string_view text);

// Checks value against schema, whose "$ref"s ("#/...") point into root.
// Knows type, const, enum, required, properties, additionalProperties,
// items, minItems, maxItems, minimum, maximum, minLength, maxLength,
// pattern, oneOf, anyOf, allOf and not; annotations (description, example,
// format, ...) check nothing. A keyword it does not know is a fault of its
// own, so nothing passes unchecked. Each fault is appended to faults as
// "AT: why", AT a JSON pointer into value.
void checkSchema(const nlohmann::json& root, const nlohmann::json& schema,
                 const nlohmann::json& value, const std::string& at,
                 std::vector<std::string>* faults);

// An OpenAPI 3.1 document and the replies it allows.
class ApiDocument {
 public:
  // Errors: the file cannot be read or is no YAML.
  static std::expected<ApiDocument, std::string> load(const std::string& path);
  explicit ApiDocument(nlohmann::json doc) : doc_(std::move(doc)) {}

  // Why a reply to method and target (path and query as sent) disagrees
  // with the document; "" when it agrees. A reply to a path or method the
  // document has no operation for is the router's and is not checked; a
  // reply that is not JSON is checked only for a documented status when the
  // operation documents its media type. A JSON reply must have a documented
  // status and media type, and its body must hold the schema.
  std::string checkReply(std::string_view method, std::string_view target, int status,
                         std::string_view contentType, std::string_view body) const;

  const nlohmann::json& json() const { return doc_; }

 private:
  nlohmann::json doc_;
};

}  // namespace support
