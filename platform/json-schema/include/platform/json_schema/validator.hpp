#pragma once

// JSON Schema (draft 2020-12) validation for the keywords the embedded
// request-document schema uses.
//
//   auto v = json_schema::Validator::compile(schema_value);   // format assertions on
//   if (!v) fail(v.error().message);                          // names the keyword it refuses
//   for (const auto& f : v->validate(instance)) {
//     f.instance_location;  // "/dynamodb/get/0"
//     f.keyword_location;   // "/$ref/oneOf" (evaluation path, $ref steps included)
//     f.keyword;            // "additionalProperties"
//   }
//
// Supported: $schema (2020-12 only), $ref ("#/$defs/NAME" only), $defs, type,
// enum, const, properties, patternProperties, additionalProperties, required,
// propertyNames, minProperties, maxProperties, items, minItems, maxItems,
// uniqueItems, minLength, pattern, minimum, maximum, allOf, anyOf, oneOf, not,
// if/then, format "date-time", boolean schemas; title, description, $comment
// and a root $id are annotations. Any other keyword fails the compilation:
// an assertion is never skipped silently.
//
// Numbers compare exactly on their text (no double rounding); patterns are
// ECMA-262 with Unicode semantics run on ICU with a step bound, and a match
// that hits the bound counts as not matching.
//
// A compiled Validator is immutable: copies share it, and any number of
// threads may validate with it at once.

#include <platform/json/value.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::json_schema {

struct CompileOptions {
  // "format": "date-time" asserts (RFC 3339 section 5.6) when on; when off,
  // every format is an annotation.
  bool format_assertions = true;
};

struct CompileError {
  // Says what was refused and where, e.g. "unsupported keyword \"else\" at /allOf/0".
  std::string message;
};

// One reason an instance fails. Applicators that combine results (allOf,
// then, properties, patternProperties, additionalProperties with a schema,
// items, propertyNames, $ref) report their children's findings; a failing
// anyOf, oneOf or not is one finding of its own, as is a false schema
// (keyword "false").
struct Finding {
  std::string instance_location;  // JSON Pointer into the instance, "" for the root
  std::string keyword_location;   // JSON Pointer along the evaluation path
  std::string keyword;            // "type", "required", "additionalProperties", ...
  // additionalProperties: false: the unexpected keys, in instance order.
  std::vector<std::string> unexpected_keys;
  // required: the one missing property (one finding per missing property).
  std::string missing_property;
  // type: the allowed type names as the schema lists them ("integer", "string", ...).
  std::vector<std::string> expected_types;
};

class Validator {
 public:
  // Compiles a schema document (an object or a boolean). Every definition
  // under "$defs" is compiled, referenced or not.
  [[nodiscard]] static std::expected<Validator, CompileError> compile(const json::Value& schema,
                                                                      const CompileOptions& options = {});

  // Every finding, in schema order; empty when the instance is valid.
  [[nodiscard]] std::vector<Finding> validate(const json::Value& instance) const;
  // Stops at the first failure.
  [[nodiscard]] bool is_valid(const json::Value& instance) const;
  // Every finding of `instance` against the root's definition `name` alone
  // (under "$defs"), in schema order; locations are relative to that
  // definition: keyword locations start at its own keywords, instance
  // locations at `instance`. None when the root has no such definition.
  [[nodiscard]] std::optional<std::vector<Finding>> validate_definition(std::string_view name,
                                                                        const json::Value& instance) const;

  struct Impl;

 private:
  explicit Validator(std::shared_ptr<const Impl> impl) noexcept : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace platform::json_schema
