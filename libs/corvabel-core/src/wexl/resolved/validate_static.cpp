// The whole-document check before a run: expressions over what is already
// known, connection fields, import sources, attribute values, DSQL
// parameters and each kind's schema, operation by operation.

#include "corvabel/core/wexl/resolved/validate_static.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <platform/base/utf.hpp>

#include "corvabel/core/wexl/document/rules.hpp"
#include "corvabel/core/wexl/resolved/field_rules.hpp"
#include "corvabel/core/wexl/resolved/resolve_operation.hpp"
#include "corvabel/core/wexl/resolved/validate_resolved.hpp"
#include "corvabel/core/wexl/table_validation.hpp"
#include "corvabel/core/wexl/validation.hpp"
#include "corvabel/core/wexl/value/attribute_value.hpp"

namespace corvabel::core::wexl::resolved {

using expression::Roots;
using expression::RootSet;
using expression::Shape;
using value::Kind;
using value::Value;

namespace static_check_detail {

constexpr std::string_view duplicate_key_message = "Two map keys resolve to the same key";

bool extension_name(std::string_view name) noexcept { return name.size() >= 2 && name.starts_with("x-"); }

bool is_dsql_operation(OperationKind kind) noexcept { return kind >= OperationKind::dsql_query; }

// A map or a nativeMap.
const value::Map* any_map(const Value& value) {
  return value.kind() == Kind::map ? value.if_map() : value.if_native_map();
}

bool names_deferred(const RootSet& roots, const RootSet& deferred) {
  return std::any_of(roots.begin(), roots.end(), [&](const std::string& root) { return deferred.contains(root); });
}

// The roots of `value` when they can be found and none waits for an operation.
bool all_roots_known(const Value& value, const RootSet& deferred) {
  auto roots = expression::expression_roots(value);
  return roots && !names_deferred(*roots, deferred);
}

const std::string* string_entry(const value::Map& map, std::string_view key) {
  const auto found = map.find(key);
  return found == map.end() ? nullptr : found->second.if_string();
}

// A caller root of the same name as a variable gives way to the variable.
Roots static_roots_of(const Document& document, const Roots& roots) {
  Roots out = roots;
  for (const auto& [name, entry] : document.variables) out.insert_or_assign(name, entry);
  return out;
}

// A document finding at a pointer into an operation (/dynamodb/get/1/...,
// the second dynamodb.get) names that operation; its field stays as found.
void name_operation_of_pointer(Diagnostic& diagnostic, const Document& document) {
  if (diagnostic.operation || !diagnostic.field || !diagnostic.field->starts_with('/')) return;
  const std::string_view pointer = *diagnostic.field;
  const std::size_t kind_end = pointer.find('/', 1);
  if (kind_end == std::string_view::npos) return;
  const std::size_t index_start = pointer.find('/', kind_end + 1);
  if (index_start == std::string_view::npos) return;
  const std::size_t index_end = std::min(pointer.find('/', index_start + 1), pointer.size());
  const std::string_view digits = pointer.substr(index_start + 1, index_end - index_start - 1);
  if (digits.empty() || digits.size() > 9 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return;
  }
  std::size_t wanted = 0;
  for (const char c : digits) wanted = wanted * 10 + static_cast<std::size_t>(c - '0');
  std::string kind(pointer.substr(1, index_start - 1));
  kind[kind_end - 1] = '.';
  for (const Operation& operation : document.operations) {
    if (to_string(operation.kind) != kind) continue;
    if (wanted-- == 0) {
      diagnostic.operation = std::string(operation.name());
      return;
    }
  }
}

// Operation results become roots under their normalised names; the names
// as written are kept too, so that nothing written as an operation's name
// is evaluated before that operation ran.
RootSet operation_names_of(const Document& document) {
  RootSet names;
  for (const Operation& operation : document.operations) {
    if (operation.name().empty()) continue;
    names.emplace(operation.name());
    names.insert(normalize_operation_name(operation.name()));
  }
  return names;
}

// Whose results an operation may read: those of the operations that run
// before it in the execution order, which have all finished when it starts
// (each after its dependencies, the others in file order). The result of
// one that runs at or after it is not there yet.
class ReadableResults {
 public:
  // `known` is the document's execution order when the caller has it.
  ReadableResults(const Document& document, const std::vector<std::size_t>* known) : document_(document) {
    // Without an order (an unknown dependency or a cycle) nothing runs, and
    // the order's own finding says why; no reference is judged here.
    std::expected<std::vector<std::size_t>, std::vector<Diagnostic>> found;
    if (known == nullptr) found = document::execution_order(document);
    if (const std::vector<std::size_t>* order = known != nullptr ? known : found ? &*found : nullptr) {
      rank_.resize(document.operations.size());
      for (std::size_t step = 0; step < order->size(); ++step) rank_[(*order)[step]] = step;
    }
    for (std::size_t i = 0; i < document.operations.size(); ++i) {
      const std::string_view name = document.operations[i].name();
      if (name.empty()) continue;
      // As the execution order does: of two equal names the later wins.
      producer_of_root_.insert_or_assign(std::string(name), i);
      producer_of_root_.insert_or_assign(normalize_operation_name(name), i);
    }
  }

  struct Unreadable {
    std::string_view producer;
    bool own;  // the reader's own result
  };

  // The first root of `roots` naming an operation that has not run when
  // `reader` starts.
  std::optional<Unreadable> unreadable(std::size_t reader, const RootSet& roots) const {
    if (rank_.empty()) return std::nullopt;
    for (const std::string& root : roots) {
      const auto producer = producer_of_root_.find(root);
      if (producer == producer_of_root_.end() || rank_[producer->second] < rank_[reader]) continue;
      return Unreadable{document_.operations[producer->second].name(), producer->second == reader};
    }
    return std::nullopt;
  }

 private:
  const Document& document_;
  std::vector<std::size_t> rank_;  // by position: its step in the execution order
  std::unordered_map<std::string, std::size_t> producer_of_root_;
};

Diagnostic unreadable_result(const ReadableResults::Unreadable& found, const std::string& field) {
  const std::string name = platform::base::echo_text(found.producer);
  std::string message = found.own
                            ? fmt::format(
                                  "Expression reads the result of '{}', which is this operation's own and exists only "
                                  "once it has run",
                                  name)
                            : fmt::format(
                                  "Expression reads the result of '{}', an operation that runs after this one; move it "
                                  "above this one or add it to dependsOn",
                                  name);
  return Diagnostic("WEXL_UNRESOLVED_TEMPLATE", std::move(message)).with_field(field);
}

bool allowed_source_key(std::string_view type, std::string_view key) {
  static constexpr std::string_view table_keys[] = {"type",
                                                    "tableArn",
                                                    "region",
                                                    "profileName",
                                                    "endpointUrl",
                                                    "filterExpression",
                                                    "expressionAttributeNames",
                                                    "expressionAttributeValues",
                                                    "segments"};
  static constexpr std::string_view s3_keys[] = {"type",   "objectArn",   "bucket",      "key",
                                                 "region", "profileName", "endpointUrl", "format"};
  static constexpr std::string_view file_keys[] = {"type", "path", "format"};
  static constexpr std::string_view inline_keys[] = {"type", "items"};
  const auto in = [key](const auto& keys) {
    return std::find(std::begin(keys), std::end(keys), key) != std::end(keys);
  };
  if (type == "dynamodb-table") return in(table_keys);
  if (type == "s3") return in(s3_keys);
  if (type == "file") return in(file_keys);
  return in(inline_keys);
}

bool string_source_entry(std::string_view key) {
  static constexpr std::string_view keys[] = {"key",    "type",     "path",        "format",      "bucket",
                                              "region", "tableArn", "profileName", "endpointUrl", "filterExpression"};
  return std::find(std::begin(keys), std::end(keys), key) != std::end(keys);
}

// The source keys of `written` whose values wait for an operation, by
// their resolved names; absent when a key itself waits or does not
// resolve to a string.
std::optional<std::set<std::string, std::less<>>> deferred_source_keys(const value::Map& written,
                                                                       const Roots& static_roots,
                                                                       const RootSet& deferred) {
  std::set<std::string, std::less<>> keys;
  for (const auto& [key, entry] : written) {
    if (extension_name(key)) continue;
    const Value key_text = Value::string(key);
    if (!all_roots_known(key_text, deferred)) return std::nullopt;
    auto resolved_key = expression::resolve_value_with_roots(key_text, static_roots, Shape::plain, nullptr);
    if (!resolved_key || resolved_key->if_string() == nullptr) return std::nullopt;
    auto roots = expression::field_expression_roots(*resolved_key->if_string(), entry);
    if (roots && names_deferred(*roots, deferred)) keys.insert(*resolved_key->if_string());
  }
  return keys;
}

void visit_attribute(const Value& value, const std::string& path, bool element, const Roots& static_roots,
                     const RootSet& deferred, bool dsql, std::vector<Diagnostic>& out) {
  if (auto roots = expression::expression_roots(value); roots && !names_deferred(*roots, deferred)) {
    auto resolved = expression::resolve_value_with_roots(value, static_roots, Shape::plain, nullptr);
    if (!resolved) {
      out.push_back(std::move(resolved.error()).with_field(path));
      return;
    }
    if (auto converted = value::to_attribute_value(*resolved); !converted) {
      out.push_back(std::move(converted.error()).with_field(path));
    }
    if (element && dsql) validate_dsql_parameter(*resolved, path, out);
    return;
  }
  if (const value::List* list = value.if_list()) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      visit_attribute((*list)[i], fmt::format("{}[{}]", path, i), false, static_roots, deferred, dsql, out);
    }
  } else if (const value::Map* map = value.if_map()) {
    for (const auto& [name, entry] : *map) {
      visit_attribute(entry, fmt::format("{}.{}", path, name), false, static_roots, deferred, dsql, out);
    }
  }
}

void walk_attributes(std::string_view key, const Value& value, const Roots& static_roots, const RootSet& deferred,
                     bool dsql, std::vector<Diagnostic>& out) {
  if (const value::List* list = value.if_list()) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      visit_attribute((*list)[i], fmt::format("{}[{}]", key, i), true, static_roots, deferred, dsql, out);
    }
  } else if (const value::Map* map = value.if_map()) {
    for (const auto& [name, entry] : *map) {
      visit_attribute(entry, fmt::format("{}.{}", key, name), false, static_roots, deferred, dsql, out);
    }
  }
}

// What the check of one field holding a text, a boolean or an integer
// found and what it resolved to, by kind, field name and value, for a field
// that waits for no operation: documents repeat the same table ARN, region,
// profile, expressions and limits in operation after operation, and within
// one document's check that outcome is a function of these three alone (the
// roots, the operation names and the defaults stay as they are). Fields that
// wait for an operation are judged by where the operation stands and are
// not kept.
class StaticScalarFields {
 public:
  struct Outcome {
    std::vector<Diagnostic> found;
    Value resolved;  // the working copy's entry after the check
  };

  // False for a value of another kind, which is not kept.
  bool keeps(OperationKind kind, const std::string& key, const Value& value) {
    id_.clear();
    if (const std::string* text = value.if_string()) {
      id_.push_back('s');
      id_.append(*text);
    } else if (const bool* flag = value.if_bool()) {
      id_.push_back(*flag ? 't' : 'f');
    } else if (const std::int64_t* integer = value.if_integer()) {
      id_.push_back('i');
      id_.append(std::to_string(*integer));
    } else {
      return false;
    }
    id_.push_back('\0');
    id_.append(std::to_string(static_cast<int>(kind))).push_back('\0');
    id_.append(key);
    return true;
  }
  // The outcome of the field keeps() last named.
  const Outcome* find() const {
    const auto found = outcomes_.find(id_);
    return found == outcomes_.end() ? nullptr : &found->second;
  }
  void keep(Outcome outcome) { outcomes_.emplace(std::move(id_), std::move(outcome)); }

 private:
  std::string id_;
  std::unordered_map<std::string, Outcome> outcomes_;
};

// One operation under examination: its working copy (fields replaced by
// their static or partial resolution as they are examined), the fields
// that wait for other operations, and where its diagnostics go.
struct OperationCheck {
  const Roots& static_roots;
  const RootSet& deferred;
  const ReadableResults& readable;
  std::size_t position;
  OperationKind kind;
  Operation working;
  std::set<std::string, std::less<>> deferred_fields;
  bool all_static = true;
  std::vector<Diagnostic>& out;
  StaticScalarFields& scalar_fields;

  void field(const std::string& key, const Value& value) {
    if (!scalar_fields.keeps(kind, key, value)) {
      (void)check_field(key, value);
      return;
    }
    if (const StaticScalarFields::Outcome* known = scalar_fields.find()) {
      out.insert(out.end(), known->found.begin(), known->found.end());
      working.fields.insert_or_assign(key, known->resolved);
      return;
    }
    const std::size_t first = out.size();
    // `value` is the working copy's entry, which the check may replace.
    if (!check_field(key, value)) return;
    scalar_fields.keep({{out.begin() + static_cast<std::ptrdiff_t>(first), out.end()}, working.fields.at(key)});
  }

  // False when the field waits for an operation (its outcome then depends
  // on where the operation stands).
  bool check_field(const std::string& key, const Value& value) {
    const Shape shape = expression::field_shape(key);
    if (auto checked = expression::validate_static_with_shape(value, shape, static_roots, &deferred); !checked) {
      out.push_back(std::move(checked.error()).with_field(key));
      return true;
    }
    if (auto checked = expression::validate_static_map_keys(value, static_roots, &deferred, shape); !checked) {
      out.push_back(std::move(checked.error()).with_field(key));
      return true;
    }
    auto roots = expression::field_expression_roots(key, value);
    if (!roots) {
      out.push_back(std::move(roots.error()).with_field(key));
      return true;
    }
    if (names_deferred(*roots, deferred)) {
      if (auto found = readable.unreadable(position, *roots)) {
        out.push_back(unreadable_result(*found, key));
        return false;
      }
      deferred_field(key, value);
      return false;
    }
    static_field(key, value);
    return true;
  }

  void static_field(const std::string& key, const Value& value) {
    // As resolve_fields does for this one field (never a structural one
    // here), without copying the value into a map of its own first.
    auto resolved_value =
        expression::resolve_value_with_roots(value, static_roots, expression::field_shape(key), nullptr);
    if (!resolved_value) {
      out.push_back(std::move(resolved_value.error()).with_field(key));
      return;
    }
    value::Map resolved;
    Value& result = resolved.emplace(key, std::move(*resolved_value)).first->second;
    if (const std::string* text = result.if_string(); text != nullptr && text->empty()) {
      if (key == "databaseRole") {
        out.push_back(Diagnostic("WEXL_UNRESOLVED_TEMPLATE", "The database role is empty").with_field("databaseRole"));
      } else if (key == "profileName") {
        out.push_back(
            Diagnostic("WEXL_UNRESOLVED_TEMPLATE", "The selected profile name is empty").with_field("profileName"));
      }
    }
    validate_attributes(resolved, out);
    if (is_dsql_operation(kind)) validate_dsql_parameter_field(key, result, out);
    for (Diagnostic& diagnostic : validation::validate_resolved_field(kind, key, result)) {
      out.push_back(std::move(diagnostic));
    }
    working.fields.insert_or_assign(key, std::move(result));
  }

  void deferred_field(const std::string& key, const Value& value) {
    deferred_fields.insert(key);
    all_static = false;
    const bool import_source = kind == OperationKind::dynamodb_import && key == "source";
    auto partial = expression::resolve_value_with_roots(value, static_roots, expression::field_shape(key), &deferred);
    if (!partial) {
      if (partial.error().message == duplicate_key_message) {
        if (const value::Map* written = value.if_map(); import_source && written != nullptr) {
          import_source_scalars(*written);
        }
      } else {
        out.push_back(std::move(partial.error()).with_field(key));
      }
    } else {
      const value::Map* written = any_map(value);
      const value::Map* resolved = any_map(*partial);
      if (import_source && written != nullptr && resolved != nullptr) {
        for (Diagnostic& diagnostic : validate_partial_import_source(*written, *resolved, static_roots, deferred)) {
          out.push_back(std::move(diagnostic));
        }
      }
    }
    validate_static_attributes(key, value, static_roots, deferred, is_dsql_operation(kind), out);
    // Last: `value` may be the very entry this replaces.
    if (partial) working.fields.insert_or_assign(key, std::move(*partial));
  }

  // "objectArn" and "segments" of a source whose whole partial resolution
  // failed on colliding keys, each on its own when nothing in it waits.
  void import_source_scalars(const value::Map& written) {
    for (const std::string_view name : {std::string_view("objectArn"), std::string_view("segments")}) {
      const auto found = written.find(name);
      if (found == written.end() || !all_roots_known(found->second, deferred)) continue;
      auto resolved = expression::resolve_value_with_roots(found->second, static_roots, Shape::plain, nullptr);
      if (!resolved) continue;
      for (Diagnostic& diagnostic : validation::validate_resolved_import_source_scalar(name, *resolved)) {
        out.push_back(std::move(diagnostic));
      }
    }
  }

  // Runs only for an operation whose fields gave no diagnostic.
  void operation_stage() {
    if (all_static) {
      // Every field but the structural ones went through static_field, whose
      // attribute, DSQL parameter and field schema checks found nothing
      // (this stage runs only then), and structural fields hold neither
      // attribute values nor parameters.
      for (Diagnostic& diagnostic : validate_resolved(working, true)) out.push_back(std::move(diagnostic));
      return;
    }
    Operation known = working;
    for (const std::string& name : deferred_fields) known.fields.erase(name);
    validate_known_connections(known, out);
    validate_export_target(working, out);
    static constexpr std::string_view table_fields[] = {
        "partitionKey",         "sortKey", "billingMode", "provisionedThroughput", "globalSecondaryIndexes",
        "localSecondaryIndexes"};
    const bool table_waits = std::any_of(std::begin(table_fields), std::end(table_fields),
                                         [&](std::string_view name) { return deferred_fields.contains(name); });
    if (!table_waits) {
      for (Diagnostic& diagnostic : table_validation::validate_create_table(working))
        out.push_back(std::move(diagnostic));
    }
    validate_required_fields(kind, working.fields, RequiredFieldForm::static_form, out);
    for (Diagnostic& diagnostic :
         validation::validate_operation_fields(kind, working.fields, validation::FieldMode::stored)) {
      out.push_back(std::move(diagnostic));
    }
  }
};

}  // namespace static_check_detail

using namespace static_check_detail;

std::vector<Diagnostic> validate_static(const Document& document, const Roots& roots) {
  std::vector<Diagnostic> out = document::validate(document);
  if (!out.empty()) {
    for (Diagnostic& diagnostic : out) name_operation_of_pointer(diagnostic, document);
    return out;
  }
  return validate_static_operations(document, roots);
}

std::vector<Diagnostic> validate_static_operations(const Document& document, const Roots& roots,
                                                   const std::vector<std::size_t>* order) {
  std::vector<Diagnostic> out;
  const Roots static_roots = static_roots_of(document, roots);
  const RootSet deferred = operation_names_of(document);
  const ReadableResults readable(document, order);
  StaticScalarFields scalar_fields;
  for (std::size_t position = 0; position < document.operations.size(); ++position) {
    const Operation& operation = document.operations[position];
    const std::size_t first = out.size();
    OperationCheck check{static_roots, deferred, readable, position, operation.kind,
                         Operation{},  {},       true,     out,      scalar_fields};
    check.working.kind = operation.kind;
    check.working.span = operation.span;
    check.working.fields = effective_fields(operation, document.defaults);
    // Each field reads its own entry and then replaces only that entry's
    // value, so the working copy is walked in place: no key is added or
    // removed while it is walked.
    for (auto& [key, entry] : check.working.fields) {
      if (!expression::structural_field(key)) check.field(key, entry);
    }
    if (out.size() == first) check.operation_stage();
    const std::string name(operation.name());
    for (std::size_t i = first; i < out.size(); ++i) out[i].operation = name;
  }
  return out;
}

std::vector<Diagnostic> validate_partial_import_source(const value::Map& written, const value::Map& partial,
                                                       const Roots& static_roots, const RootSet& deferred) {
  std::vector<Diagnostic> out;
  const auto waiting = deferred_source_keys(written, static_roots, deferred);
  if (!waiting) return out;
  const auto waits = [&](std::string_view key) { return waiting->contains(key); };

  const auto type_entry = partial.find(std::string_view("type"));
  if (type_entry == partial.end()) {
    out.push_back(Diagnostic(codes::missing_field, "The import source requires a type").with_field("source.type"));
    return out;
  }
  if (waits("type")) return out;
  const std::string* type = type_entry->second.if_string();
  if (type == nullptr) {
    out.push_back(
        Diagnostic(codes::type_mismatch, "The import source type must be a string").with_field("source.type"));
    return out;
  }
  if (*type != "s3" && *type != "file" && *type != "inline" && *type != "dynamodb-table") {
    out.push_back(Diagnostic(codes::schema, "The import source type is not supported").with_field("source.type"));
    return out;
  }

  std::vector<std::string> unknown;
  for (const auto& [key, entry] : partial) {
    if (!key.starts_with("x-") && !allowed_source_key(*type, key)) unknown.push_back(key);
  }
  if (!unknown.empty()) {
    out.push_back(Diagnostic(codes::unknown_key, "The import source contains fields from a different source type")
                      .with_field("source")
                      .with_unknown_keys(std::move(unknown)));
  }

  const auto present = [&](std::string_view key) { return partial.contains(key); };
  const auto require = [&](std::string_view key) {
    if (present(key)) return;
    out.push_back(Diagnostic(codes::missing_field, fmt::format("The {} import source requires {}", *type, key))
                      .with_field(fmt::format("source.{}", key)));
  };
  if (*type == "s3") {
    require("region");
    if (!present("objectArn")) {
      require("bucket");
      require("key");
    } else if (present("bucket") || present("key")) {
      out.push_back(
          Diagnostic(codes::schema, "Use objectArn or bucket and key for an S3 source, not both").with_field("source"));
    }
  } else if (*type == "file") {
    require("path");
  } else if (*type == "inline") {
    require("items");
  } else {
    require("tableArn");
  }

  for (const auto& [key, entry] : partial) {
    if (key.starts_with("x-") || waits(key)) continue;
    if (string_source_entry(key)) {
      if (entry.if_string() == nullptr) {
        out.push_back(Diagnostic(codes::type_mismatch, "Import source field must be a string")
                          .with_field(fmt::format("source.{}", key)));
      }
    } else if (key == "items") {
      if (entry.if_list() == nullptr) {
        out.push_back(
            Diagnostic(codes::type_mismatch, "Inline source items must be a list").with_field("source.items"));
      }
    } else if (key == "segments" || key == "objectArn") {
      for (Diagnostic& diagnostic : validation::validate_resolved_import_source_scalar(key, entry)) {
        out.push_back(std::move(diagnostic));
      }
    }
  }

  if (const std::string* profile = string_entry(partial, "profileName");
      profile != nullptr && profile->empty() && !waits("profileName")) {
    out.push_back(
        Diagnostic(codes::schema, "The source profile name cannot be empty").with_field("source.profileName"));
  }
  if (const std::string* arn = string_entry(partial, "tableArn"); arn != nullptr && !waits("tableArn")) {
    auto parsed = table_arn(*arn);
    if (!parsed) {
      out.push_back(std::move(parsed.error()).with_field("source.tableArn"));
    } else if (const std::string* region = string_entry(partial, "region");
               region != nullptr && !waits("region") && *region != parsed->region) {
      out.push_back(Diagnostic("WEXL_REGION_MISMATCH", "The source region does not match the table ARN")
                        .with_field("source.region"));
    }
  }
  if (const std::string* format = string_entry(partial, "format");
      format != nullptr && !waits("format") && *format != "csv" && *format != "json" && *format != "jsonl") {
    out.push_back(Diagnostic(codes::schema, "The import source format is not supported").with_field("source.format"));
  }
  return out;
}

void validate_static_attributes(std::string_view key, const Value& value, const Roots& static_roots,
                                const RootSet& deferred, bool dsql, std::vector<Diagnostic>& out) {
  if (key == "item" || key == "keyValues" || key == "expressionAttributeValues" || key == "puts" || key == "keys" ||
      key == "items" || key == "deletes") {
    walk_attributes(key, value, static_roots, deferred, false, out);
  } else if (key == "parameters") {
    walk_attributes(key, value, static_roots, deferred, dsql, out);
  } else if (key == "gets" || key == "actions" || key == "source") {
    if (const value::List* list = value.if_list()) {
      for (const Value& element : *list) {
        if (const value::Map* map = any_map(element)) {
          for (const auto& [name, entry] : *map)
            validate_static_attributes(name, entry, static_roots, deferred, dsql, out);
        }
      }
    } else if (const value::Map* map = value.if_map()) {
      for (const auto& [name, entry] : *map) validate_static_attributes(name, entry, static_roots, deferred, dsql, out);
    }
  } else if (key == "statements") {
    const value::List* list = value.if_list();
    if (list == nullptr) return;
    for (std::size_t i = 0; i < list->size(); ++i) {
      const value::Map* statement = any_map((*list)[i]);
      if (statement == nullptr) continue;
      const auto parameters = statement->find(std::string_view("parameters"));
      if (parameters == statement->end()) continue;
      std::vector<Diagnostic> inner;
      validate_static_attributes("parameters", parameters->second, static_roots, deferred, dsql, inner);
      for (Diagnostic& diagnostic : inner) {
        if (diagnostic.field) diagnostic.field = fmt::format("statements[{}].{}", i, *diagnostic.field);
        out.push_back(std::move(diagnostic));
      }
    }
  }
}

}  // namespace corvabel::core::wexl::resolved
