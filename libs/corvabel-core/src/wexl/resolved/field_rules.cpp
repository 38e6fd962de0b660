// Field rules shared by the static and the resolved checks of operations.

#include "corvabel/core/wexl/resolved/field_rules.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "../unicode_white_space.hpp"
#include "corvabel/core/wexl/dsql/cluster_arn.hpp"
#include "corvabel/core/wexl/expression.hpp"
#include "corvabel/core/wexl/value/attribute_value.hpp"

namespace corvabel::core::wexl::resolved {

using value::Kind;
using value::Value;

namespace field_rules_detail {

// Checks the fields of one operation and appends a Diagnostic for each broken rule to a vector the
// caller owns, so one pass can report several findings. The connection, export target and required
// field checks look at the operation as a whole. The integer, attribute and DSQL parameter checks
// go by field name and descend only into the containers they know, passing over values of another
// shape. Nested findings get their path from the inside out, the outer name being put in front of
// the inner one. Nothing is kept between calls.
constexpr std::string_view unresolved_template_code = "WEXL_UNRESOLVED_TEMPLATE";
constexpr std::string_view region_mismatch_code = "WEXL_REGION_MISMATCH";

// The kind tests compare enumerator positions: DynamoDB kinds come first, then Athena, then DSQL
// to the end. A new kind must be placed inside its group, or it gets another group's rules;
// default_applies relies on the same bounds.
bool is_dynamodb_kind(OperationKind kind) noexcept { return kind <= OperationKind::dynamodb_export; }
bool is_athena_kind(OperationKind kind) noexcept {
  return kind >= OperationKind::athena_query && kind <= OperationKind::athena_describe_table;
}
bool is_dsql_kind(OperationKind kind) noexcept { return kind >= OperationKind::dsql_query; }

// A map or a nativeMap: both count as maps for these rules.
const value::Map* rule_map(const Value& value) {
  return value.kind() == Kind::map ? value.if_map() : value.if_native_map();
}

// The pointer leads into `fields`, so it holds only as long as that entry does.
const Value* find_field(const value::Map& fields, std::string_view name) {
  const auto found = fields.find(name);
  return found == fields.end() ? nullptr : &found->second;
}

// Null means either absent or not a string; a caller that must tell the two apart needs
// find_field.
const std::string* string_field(const value::Map& fields, std::string_view name) {
  const Value* value = find_field(fields, name);
  return value == nullptr ? nullptr : value->if_string();
}

// Converts one value to its attribute form; a failure is recorded at `path`.
void convert_attribute(const Value& value, std::string path, std::vector<Diagnostic>& out) {
  if (auto converted = value::to_attribute_value(value); !converted) {
    out.push_back(std::move(converted.error()).with_field(std::move(path)));
  }
}

}  // namespace field_rules_detail

using namespace field_rules_detail;

// Splits the text into six parts and checks each. "arn:aws:dynamodb:eu-west-1:1:table/Orders"
// gives the region "eu-west-1" and the name "Orders". Every refusal is the same diagnostic,
// already set to the field "tableArn"; a caller checking another field must replace that.
std::expected<TableArn, Diagnostic> table_arn(std::string_view text) {
  const auto refused = [] {
    return std::unexpected(
        Diagnostic("WEXL_INVALID_TABLE_REFERENCE", "Expected a DynamoDB table ARN").with_field("tableArn"));
  };
  std::string_view parts[6];
  std::size_t count = 0;
  std::string_view rest = text;
  // Stops after five colons, so a further colon stays in the last part and is refused with the
  // name.
  while (count < 5) {
    const std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) break;
    parts[count++] = rest.substr(0, colon);
    rest.remove_prefix(colon + 1);
  }
  // With too few colons the remainder lands early: "arn:aws:dynamodb" ends with a count of 3 and
  // is refused before the later parts are read.
  parts[count++] = rest;
  if (count != 6 || parts[0] != "arn" || parts[2] != "dynamodb") return refused();
  const std::string_view partition = parts[1];
  if (partition.size() < 3 || !partition.starts_with("aws")) return refused();
  // Plain "aws" leaves nothing to test and passes, "aws-cn" passes, and "aws2" is refused for its
  // digit.
  for (const char c : partition.substr(3)) {
    if (!((c >= 'a' && c <= 'z') || c == '-')) return refused();
  }
  // White space is searched for in the whole text, which covers the account and the table name as
  // well.
  if (parts[3].empty() || parts[4].empty() || wexl::detail::contains_unicode_white_space(text)) return refused();
  if (!parts[5].starts_with("table/")) return refused();
  const std::string_view name = parts[5].substr(6);
  // The slash test refuses longer resources, such as "table/Orders/index/ByDate".
  if (name.empty() || name.find_first_of(":/") != std::string_view::npos) return refused();
  return TableArn{parts[3], name};
}

// Judges only what is present as a string; absence is left to validate_required_fields. This lets
// the static check call it on a copy from which the waiting fields were removed.
void validate_known_connections(const Operation& operation, std::vector<Diagnostic>& out) {
  const value::Map& fields = operation.fields;
  if (const std::string* profile = string_field(fields, "profileName"); profile != nullptr && profile->empty()) {
    out.push_back(Diagnostic(unresolved_template_code, "The selected profile name is empty").with_field("profileName"));
  }
  const std::string* region = string_field(fields, "region");
  if (is_dynamodb_kind(operation.kind)) {
    if (const std::string* arn = string_field(fields, "tableArn")) {
      auto parsed = table_arn(*arn);
      // The regions are compared only once the ARN parses, so a malformed ARN gives one finding
      // and not a mismatch as well.
      if (!parsed) {
        out.push_back(std::move(parsed.error()));
      } else if (region != nullptr && *region != parsed->region) {
        out.push_back(
            Diagnostic(region_mismatch_code, "The selected region does not match the table ARN").with_field("region"));
      }
    }
  } else if (is_dsql_kind(operation.kind)) {
    if (const std::string* role = string_field(fields, "databaseRole"); role != nullptr && role->empty()) {
      out.push_back(Diagnostic(unresolved_template_code, "The database role is empty").with_field("databaseRole"));
    }
    if (const std::string* arn = string_field(fields, "clusterArn")) {
      auto parsed = dsql::ClusterArn::parse(*arn);
      if (!parsed) {
        out.push_back(std::move(parsed.error()));
      } else if (region != nullptr && *region != parsed->region) {
        out.push_back(Diagnostic(region_mismatch_code, "The selected region does not match the cluster ARN")
                          .with_field("region"));
      }
    }
  }
}

void validate_export_target(const Operation& operation, std::vector<Diagnostic>& out) {
  if (operation.kind != OperationKind::dynamodb_export) return;
  const Value* target = find_field(operation.fields, "target");
  const value::Map* target_map = target == nullptr ? nullptr : rule_map(*target);
  if (target_map == nullptr) return;
  const std::string* type = string_field(*target_map, "type");
  if (type == nullptr || *type == "file") return;
  // A type still given by a template is judged once resolved.
  auto roots = expression::expression_roots(Value::string(*type));
  // A literal "s3" has no roots and is refused here. Text whose roots cannot be found gives no
  // finding from this check.
  if (roots && roots->empty()) {
    out.push_back(Diagnostic(codes::unsupported_operation, "Only the file export target is implemented")
                      .with_field("target.type"));
  }
}

// Adds one finding for each missing field. DynamoDB kinds other than the two named below need no
// region here.
void validate_required_fields(OperationKind kind, const value::Map& fields, RequiredFieldForm form,
                              std::vector<Diagnostic>& out) {
  const bool needs_region = kind == OperationKind::dynamodb_execute_statement ||
                            kind == OperationKind::dynamodb_list_tables || is_athena_kind(kind);
  if (needs_region) {
    const Value* region = find_field(fields, "region");
    // In the static form any present region will do, since it may still be a template. The
    // resolved form has final values, so a region that is empty or not a string counts as missing
    // too.
    const bool missing = form == RequiredFieldForm::static_form
                             ? region == nullptr
                             : region == nullptr || region->if_string() == nullptr || region->if_string()->empty();
    if (missing) {
      out.push_back(Diagnostic(codes::missing_field, "This operation requires a region, directly or through defaults")
                        .with_field("region"));
    }
  }
  if (is_dsql_kind(kind)) {
    // Both forms test DSQL fields for presence only; an empty databaseRole is found by
    // validate_known_connections.
    if (find_field(fields, "clusterArn") == nullptr) {
      out.push_back(
          Diagnostic(codes::missing_field, "This operation requires a clusterArn, directly or through defaults")
              .with_field("clusterArn"));
    }
    if (find_field(fields, "databaseRole") == nullptr) {
      out.push_back(
          Diagnostic(codes::missing_field, "This operation requires a databaseRole, directly or through defaults")
              .with_field("databaseRole"));
    }
  }
}

// normalize_integer_fields asks this too, so a name added to the list is both converted and
// checked, at every depth those two walks reach.
bool integer_field(std::string_view name) noexcept {
  static constexpr std::string_view names[] = {
      "limit",         "maxRows",        "segment",           "maxItems",           "maxPages",
      "segments",      "chunkSize",      "scanLimit",         "timeoutMs",          "concurrency",
      "totalSegments", "pollIntervalMs", "readCapacityUnits", "writeCapacityUnits", "expectItemCountAtMost"};
  for (const std::string_view known : names) {
    if (name == known) return true;
  }
  return false;
}

void validate_integer_field(std::string_view name, const Value& entry, std::vector<Diagnostic>& out) {
  if (integer_field(name) && entry.kind() != Kind::integer) {
    // A value of another kind still passes if as_i64 can convert it; only a failed conversion is
    // reported.
    if (!value::as_i64(entry)) {
      out.push_back(Diagnostic(codes::type_mismatch, "Expected an exact integer within the signed 64-bit range")
                        .with_field(std::string(name)));
    }
    return;
  }
  if (name == "guard" || name == "source" || name == "provisionedThroughput") {
    // Calls back into validate_integer_fields, so maps nested under these names are checked to any
    // depth.
    if (const value::Map* inner = rule_map(entry)) {
      for (Diagnostic& diagnostic : validate_integer_fields(*inner)) {
        diagnostic.field = fmt::format("{}.{}", name, diagnostic.field.value_or(""));
        out.push_back(std::move(diagnostic));
      }
    }
  } else if (name == "globalSecondaryIndexes" || name == "localSecondaryIndexes") {
    if (const value::List* list = entry.if_list()) {
      for (std::size_t i = 0; i < list->size(); ++i) {
        const value::Map* inner = rule_map((*list)[i]);
        // The skipped element still uses up its index, so later paths match positions in the
        // written list.
        if (inner == nullptr) continue;
        for (Diagnostic& diagnostic : validate_integer_fields(*inner)) {
          // Each level adds its own name: "readCapacityUnits" comes back as
          // "provisionedThroughput.readCapacityUnits", then becomes
          // "globalSecondaryIndexes[0].provisionedThroughput.readCapacityUnits".
          diagnostic.field = fmt::format("{}[{}].{}", name, i, diagnostic.field.value_or(""));
          out.push_back(std::move(diagnostic));
        }
      }
    }
  }
}

std::vector<Diagnostic> validate_integer_fields(const value::Map& fields) {
  // A vector of its own, so that the calling level can prefix these paths without touching
  // findings already in its output.
  std::vector<Diagnostic> out;
  for (const auto& [name, entry] : fields) validate_integer_field(name, entry, out);
  return out;
}

// Ignores every field but the two that carry DSQL parameters, so callers can pass it all fields of
// an operation in turn.
void validate_dsql_parameter_field(std::string_view name, const Value& value, std::vector<Diagnostic>& out) {
  if (name == "parameters") {
    validate_dsql_parameters(value, "parameters", out);
  } else if (name == "statements") {
    const value::List* statements = value.if_list();
    if (statements == nullptr) return;
    for (std::size_t i = 0; i < statements->size(); ++i) {
      const value::Map* statement = rule_map((*statements)[i]);
      if (statement == nullptr) continue;
      if (const Value* parameters = find_field(*statement, "parameters")) {
        // The full path is handed down here, so a set as the first parameter of the second
        // statement is reported at "statements[1].parameters[0]".
        validate_dsql_parameters(*parameters, fmt::format("statements[{}].parameters", i), out);
      }
    }
  }
}

void validate_dsql_parameters(const Value& value, std::string_view path, std::vector<Diagnostic>& out) {
  const value::List* parameters = value.if_list();
  if (parameters == nullptr) return;
  for (std::size_t i = 0; i < parameters->size(); ++i) {
    validate_dsql_parameter((*parameters)[i], fmt::format("{}[{}]", path, i), out);
  }
}

void validate_dsql_parameter(const Value& value, std::string_view path, std::vector<Diagnostic>& out) {
  auto converted = value::to_attribute_value(value);
  if (!converted) return;  // reported by validate_attributes
  // The kind is read from the converted value, so what counts is the attribute form the parameter
  // ends up with.
  const Kind kind = converted->kind();
  if (kind == Kind::string_set || kind == Kind::number_set || kind == Kind::binary_set) {
    out.push_back(Diagnostic(codes::type_mismatch, "A DSQL parameter cannot be a set; use a list for a jsonb array")
                      .with_field(std::string(path)));
  }
}

void validate_attributes(const value::Map& fields, std::vector<Diagnostic>& out) {
  for (const auto& [key, entry] : fields) {
    // Compared as a view: most names match none of the fields below.
    const std::string_view name = key;
    // Extension fields may hold anything, so their content is never converted.
    if (name.size() >= 2 && name.starts_with("x-")) continue;
    if (name == "item" || name == "keyValues" || name == "exclusiveStartKey" || name == "expressionAttributeValues") {
      if (const value::Map* map = rule_map(entry)) {
        // Each attribute is converted on its own, so one bad value does not hide the others in the
        // same map.
        for (const auto& [attribute, content] : *map)
          convert_attribute(content, fmt::format("{}.{}", name, attribute), out);
      }
    } else if (name == "puts" || name == "keys" || name == "items" || name == "deletes") {
      if (const value::List* list = entry.if_list()) {
        for (std::size_t i = 0; i < list->size(); ++i) {
          const value::Map* element = rule_map((*list)[i]);
          if (element == nullptr) continue;
          for (const auto& [attribute, content] : *element) {
            convert_attribute(content, fmt::format("{}[{}].{}", name, i, attribute), out);
          }
        }
      }
    } else if (name == "gets" || name == "actions") {
      if (const value::List* list = entry.if_list()) {
        for (const Value& element : *list) {
          // The inner findings go straight to `out` and keep paths that begin at the inner field:
          // a bad "id" in the keyValues of a get is reported as "keyValues.id", without the
          // position of the get.
          if (const value::Map* map = rule_map(element)) validate_attributes(*map, out);
        }
      }
    } else if (name == "source") {
      if (const value::Map* map = rule_map(entry)) validate_attributes(*map, out);
    } else if (name == "parameters") {
      if (const value::List* list = entry.if_list()) {
        for (std::size_t i = 0; i < list->size(); ++i)
          convert_attribute((*list)[i], fmt::format("parameters[{}]", i), out);
      }
    } else if (name == "statements") {
      if (const value::List* list = entry.if_list()) {
        for (std::size_t i = 0; i < list->size(); ++i) {
          const value::Map* statement = rule_map((*list)[i]);
          if (statement == nullptr) continue;
          // Collected apart, unlike for gets and actions, so that "parameters[0]" can become
          // "statements[2].parameters[0]" before it joins `out`.
          std::vector<Diagnostic> inner;
          validate_attributes(*statement, inner);
          for (Diagnostic& diagnostic : inner) {
            if (diagnostic.field) diagnostic.field = fmt::format("statements[{}].{}", i, *diagnostic.field);
            out.push_back(std::move(diagnostic));
          }
        }
      }
    }
  }
}

}  // namespace corvabel::core::wexl::resolved
