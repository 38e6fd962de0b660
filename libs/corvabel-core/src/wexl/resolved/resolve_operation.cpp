// Defaults, template resolution and integer normalisation of one operation.

#include "corvabel/core/wexl/resolved/resolve_operation.hpp"

#include <string>
#include <utility>

#include "corvabel/core/wexl/resolved/field_rules.hpp"

namespace corvabel::core::wexl::resolved {

using value::Kind;
using value::Value;

namespace resolve_detail {

// Builds the resolved form of a written operation: defaults are laid beneath its own fields,
// templates are resolved against the roots, and whole numbers in known integer places become
// integers. Defaults go in first so that their templates are resolved too, and normalisation comes
// last because a template may only then have become a number. A default whose name does not apply
// to the kind is dropped without a finding: outputLocation, for example, reaches only
// athena_query. The written operation stays unchanged, and the first failure ends the work.
bool default_applies(std::string_view name, OperationKind kind) {
  const bool dynamodb = kind <= OperationKind::dynamodb_export;
  const bool dsql = kind >= OperationKind::dsql_query;
  const bool athena = !dynamodb && !dsql;
  if (name == "region" || name == "profileName") return true;
  if (name == "endpointUrl") return !dsql;
  if (name == "workgroup") return athena;
  if (name == "outputLocation") return kind == OperationKind::athena_query;
  if (name == "clusterArn" || name == "databaseRole") return dsql;
  return false;
}

// Declared ahead because it and normalize_inner call each other.
void normalize_integer_fields(value::Map& fields);

// Normalises the inner map of a map or nativeMap value in place.
void normalize_inner(Value& value) {
  if (value::Map* map = value.if_map()) {
    normalize_integer_fields(*map);
  } else if (const value::Map* native = value.if_native_map()) {
    // The native map is reachable only as const, so a copy is changed and then wrapped again,
    // which keeps the value a nativeMap.
    value::Map copy = *native;
    normalize_integer_fields(copy);
    value = Value::native_map(std::move(copy));
  }
}

// The places validate_integer_fields looks at: whole floats and exact
// decimals there become integers; anything else stays for it to report.
void normalize_integer_fields(value::Map& fields) {
  for (auto& [name, entry] : fields) {
    if (integer_field(name)) {
      if (entry.kind() == Kind::floating || entry.kind() == Kind::decimal) {
        // A floating 5.0 becomes the integer 5, while 5.5 does not convert and stays for
        // validate_integer_field to report.
        if (auto number = value::as_i64(entry)) entry = Value::integer(*number);
      }
    } else if (name == "guard" || name == "source" || name == "provisionedThroughput") {
      normalize_inner(entry);
    } else if (name == "globalSecondaryIndexes" || name == "localSecondaryIndexes") {
      if (value::List* list = entry.if_list()) {
        for (Value& element : *list) normalize_inner(element);
      }
    }
  }
}

}  // namespace resolve_detail

value::Map effective_fields(const Operation& operation, const value::Map& defaults) {
  value::Map fields = operation.fields;
  for (const auto& [name, entry] : defaults) {
    // try_emplace never replaces, so the operation's own field wins even when it is empty.
    if (resolve_detail::default_applies(name, operation.kind)) fields.try_emplace(name, entry);
  }
  // Must follow the loop: placed earlier, it would shut out a profileName from the defaults.
  fields.try_emplace("profileName", Value::string("default"));
  return fields;
}

// Gives the same precedence as effective_fields for one name without copying the map, so the two
// must change together. The pointer may lead into `operation` or `defaults`, which must outlive
// its use.
const Value* effective_field(const Operation& operation, const value::Map& defaults, std::string_view name) {
  if (const auto own = operation.fields.find(name); own != operation.fields.end()) return &own->second;
  if (const auto fallback = defaults.find(name);
      fallback != defaults.end() && resolve_detail::default_applies(name, operation.kind)) {
    return &fallback->second;
  }
  if (name == "profileName") {
    // Static, so the returned pointer stays valid after the call.
    static const Value default_profile = Value::string("default");
    return &default_profile;
  }
  return nullptr;
}

std::expected<Operation, Diagnostic> resolve_operation(const Operation& operation, const value::Map& defaults,
                                                       const expression::Roots& roots) {
  const std::string name(operation.name());
  // Tested on the written field, because after resolution an expression that gave true could not
  // be told from a literal.
  if (const auto found = operation.fields.find(std::string_view("consistentRead"));
      found != operation.fields.end() && found->second.kind() != Kind::boolean) {
    return std::unexpected(
        Diagnostic(codes::type_mismatch,
                   "consistentRead must be a literal true or false, or omitted; expressions are not supported")
            .with_field("consistentRead")
            .with_operation(name));
  }
  auto fields = expression::resolve_fields(effective_fields(operation, defaults), roots);
  if (!fields) return std::unexpected(std::move(fields.error()).with_operation(name));
  resolve_detail::normalize_integer_fields(*fields);
  Operation resolved;
  resolved.kind = operation.kind;
  resolved.span = operation.span;
  resolved.fields = std::move(*fields);
  return resolved;
}

}  // namespace corvabel::core::wexl::resolved
