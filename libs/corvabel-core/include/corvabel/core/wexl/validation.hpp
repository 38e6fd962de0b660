#pragma once

// Request documents, collection markers and operations against the embedded
// JSON Schema (libs/corvabel-core/schema/wexl.schema.json), each finding
// turned into a located WEXL_ diagnostic.
//
//   auto diagnostics = validation::validate_request_tree(validation::document_to_json(document));
//   auto resolved = validation::validate_operation_fields(kind, fields, validation::FieldMode::resolved);
//
// Two variants of the schema's definitions are used: as stored, where a
// template expression is accepted wherever the format allows one, and
// resolved, where `templateString` and `interpolatedString` accept nothing,
// so that a value still holding an expression fails and so does a resolved
// value breaking a constraint the expression used to waive.
//
// The schema is parsed once per process and every validator is compiled on
// its first use, under its own once-guard, and never rebuilt; afterwards
// all of it is read-only and any number of threads validate at once
// without a lock.

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <platform/json/value.hpp>
#include <platform/json_schema/validator.hpp>

#include "corvabel/core/wexl/diagnostic.hpp"
#include "corvabel/core/wexl/document.hpp"
#include "corvabel/core/wexl/operation_kind.hpp"
#include "corvabel/core/wexl/value/value.hpp"

namespace corvabel::core::wexl::validation {

// The schema document as embedded in the library (JSON text).
[[nodiscard]] std::string_view embedded_schema_text() noexcept;

// The process-wide schema: both sets of definitions, built at first use,
// and each validator compiled at its own first use.
class Schemas {
 public:
  [[nodiscard]] static const Schemas& instance();

  // "$defs" of the embedded schema as stored.
  [[nodiscard]] const platform::json::Value& static_definitions() const noexcept { return static_definitions_; }
  // The same with `templateString` and `interpolatedString` set to false.
  [[nodiscard]] const platform::json::Value& resolved_definitions() const noexcept { return resolved_definitions_; }

  [[nodiscard]] const platform::json_schema::Validator& request_validator() const;
  [[nodiscard]] const platform::json_schema::Validator& marker_validator() const;
  [[nodiscard]] const platform::json_schema::Validator& operation_validator(OperationKind kind, bool resolved) const;
  // `s3ObjectArn` and `importSourceSegments` over the resolved definitions.
  [[nodiscard]] const platform::json_schema::Validator& object_arn_validator() const;
  [[nodiscard]] const platform::json_schema::Validator& segments_validator() const;

  // Where one field of an operation is checked against the resolved
  // schema on its own: the definition (in field_validator()) of the
  // subschema its name selects, and the keyword-location steps that lead
  // to it from the operation's schema. None when the kind's schema could
  // report on a field from elsewhere than that subschema (the whole
  // operation schema must then judge), or when nothing selects the name.
  struct FieldSchema {
    std::string definition;
    std::string location;  // "/$ref/properties/item"
  };
  [[nodiscard]] bool checks_fields_alone(OperationKind kind) const noexcept;
  // For a kind whose fields are judged alone: its resolved schema with the
  // subschema of every non-structural field replaced by `true`, for an
  // operation each of whose non-structural fields was judged alone already.
  [[nodiscard]] const platform::json_schema::Validator& checked_fields_validator(OperationKind kind) const;
  // Whether the keywords of that validator on the operation itself (its
  // allOf parts) may read the value of a non-structural field of this name.
  [[nodiscard]] bool operation_keywords_read(OperationKind kind, std::string_view name) const;
  [[nodiscard]] const FieldSchema* field_schema(OperationKind kind, std::string_view name) const;
  [[nodiscard]] const platform::json_schema::Validator& field_validator() const;

  Schemas(const Schemas&) = delete;
  Schemas& operator=(const Schemas&) = delete;

 private:
  Schemas();

  struct Slot {
    mutable std::once_flag once;
    mutable std::optional<platform::json_schema::Validator> validator;
    // Set once `validator` is built: the check of every operation reads it
    // instead of entering the once-only guard.
    mutable std::atomic<const platform::json_schema::Validator*> ready{nullptr};
  };
  const platform::json_schema::Validator& get(Slot& slot, std::string_view name,
                                              const platform::json::Value& definitions) const;
  void index_fields();

  platform::json::Value static_definitions_;
  platform::json::Value resolved_definitions_;
  // The resolved definitions with one more for each field subschema.
  platform::json::Value field_definitions_;
  struct KindFields {
    bool alone = false;
    std::map<std::string, FieldSchema, std::less<>> properties;
    std::optional<FieldSchema> extension;  // the "^x-" pattern
    // The fields whose values the allOf parts name; none: any field's.
    std::optional<std::vector<std::string>> read_by_parts;
  };
  std::array<KindFields, operation_kind_count> fields_;
  mutable Slot field_;
  mutable Slot request_;
  mutable Slot marker_;
  mutable std::array<Slot, operation_kind_count> static_operations_;
  mutable std::array<Slot, operation_kind_count> resolved_operations_;
  mutable std::array<Slot, operation_kind_count> checked_fields_operations_;
  mutable Slot object_arn_;
  mutable Slot segments_;
};

// Compiles the definition `name` over `definitions` (draft 2020-12, format
// assertions on). The embedded schema always compiles; a failure stops the
// process with "checked-in WEXL schema compiles".
[[nodiscard]] platform::json_schema::Validator compile(std::string_view name, const platform::json::Value& definitions);

// The whole tree of a request document / a collection marker, expressions
// allowed; one diagnostic per finding, in the validator's order.
[[nodiscard]] std::vector<Diagnostic> validate_request_tree(const platform::json::Value& tree);
[[nodiscard]] std::vector<Diagnostic> validate_marker_tree(const platform::json::Value& tree);

// The JSON tree of a document: "version", "name", "description" (when
// present), "variables", "defaults", "execution" (each when not empty or
// present in the source), extensions and unknown root fields, then each
// operation appended to the array of its kind inside its namespace, the
// namespaces and arrays in the order of their first operation.
[[nodiscard]] platform::json::Value document_to_json(const Document& document);
// The map's entries in key order, each in its lossy JSON form.
[[nodiscard]] platform::json::Value fields_to_json(const value::Map& fields);

enum class FieldMode : std::uint8_t { stored, resolved };

// One operation's fields against its kind's definition. Resolved: the
// signed 64-bit integer check first, then the resolved definition's
// findings; stored: only the stored definition's findings.
[[nodiscard]] std::vector<Diagnostic> validate_operation_fields(OperationKind kind, const value::Map& fields,
                                                                FieldMode mode);

// The same as validate_operation_fields in resolved mode, for an operation
// each of whose non-structural fields validate_resolved_field found nothing
// in: where the kind's schema judges its fields alone, their subschemas
// would find nothing again and are not evaluated.
[[nodiscard]] std::vector<Diagnostic> validate_operation_with_fields_checked(OperationKind kind,
                                                                             const value::Map& fields);

// One concrete field against the kind's resolved definition: only findings
// at the field or below it (the other required fields of a one-field object
// are not reported).
[[nodiscard]] std::vector<Diagnostic> validate_resolved_field(OperationKind kind, std::string_view name,
                                                              const value::Value& value);

// "objectArn" and "segments" of a dynamodb.import source once resolved, on
// the field "source.<name>"; nothing for any other name.
[[nodiscard]] std::vector<Diagnostic> validate_resolved_import_source_scalar(std::string_view name,
                                                                             const value::Value& value);

// One finding as a diagnostic whose `field` is the finding's instance
// location; the resolved variant reports a failed "anyOf" as a value
// without an allowed type or value.
[[nodiscard]] Diagnostic schema_diagnostic(const platform::json_schema::Finding& finding);
[[nodiscard]] Diagnostic resolved_schema_diagnostic(const platform::json_schema::Finding& finding);

}  // namespace corvabel::core::wexl::validation
