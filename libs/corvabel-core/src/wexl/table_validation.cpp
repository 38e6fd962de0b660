// Cross-field checks of table creation.

#include "corvabel/core/wexl/table_validation.hpp"

#include <map>
#include <string>
#include <string_view>

namespace corvabel::core::wexl::table_validation {

using value::Kind;
using value::Value;

namespace table_detail {

// Maps come in two representations, and kind() decides which accessor is asked. Callers treat a
// null result as "not a map" and skip the entry.
const value::Map* as_any_map(const Value& value) {
  return value.kind() == Kind::map ? value.if_map() : value.if_native_map();
}

// One place keys and throughput may be declared: the table itself (empty
// prefix) or an index ("globalSecondaryIndexes/1").
struct KeySource {
  // Points into the operation's own fields, so a KeySource must not outlive the operation it was
  // collected from.
  const value::Map* fields;
  std::string prefix;
};

// The map elements of one index list, positions counting every element.
void collect_indexes(const value::Map& fields, std::string_view list_name, std::vector<KeySource>& out) {
  // An absent list, or a value that is no list, adds nothing and raises no diagnostic here.
  const auto found = fields.find(list_name);
  if (found == fields.end()) return;
  const value::List* list = found->second.if_list();
  if (list == nullptr) return;
  for (std::size_t i = 0; i < list->size(); ++i) {
    if (const value::Map* index = as_any_map((*list)[i])) {
      // The path uses the position in the list, not in `out`: a non-map at 0 followed by a map at
      // 1 yields only "globalSecondaryIndexes/1".
      out.push_back(KeySource{index, std::string(list_name) + "/" + std::to_string(i)});
    }
  }
}

std::string field_path(const std::string& prefix, std::string_view name) {
  return prefix.empty() ? std::string(name) : prefix + "/" + std::string(name);
}

}  // namespace table_detail

std::vector<Diagnostic> validate_create_table(const Operation& operation) {
  using namespace table_detail;
  std::vector<Diagnostic> found;
  if (operation.kind != OperationKind::dynamodb_create_table) return found;
  const value::Map& fields = operation.fields;

  std::vector<KeySource> sources{KeySource{&fields, {}}};
  collect_indexes(fields, "globalSecondaryIndexes", sources);
  // Sources before this mark are the table and its global indexes, so a table with two of them
  // gives 3. The throughput loop stops here, which leaves local indexes to the key type check
  // alone; collecting them earlier would put them under the throughput rules.
  const std::size_t global_end = sources.size();
  collect_indexes(fields, "localSecondaryIndexes", sources);

  std::map<std::string, std::string, std::less<>> attribute_types;
  for (const KeySource& source : sources) {
    for (const std::string_view key : {std::string_view("partitionKey"), std::string_view("sortKey")}) {
      const auto entry = source.fields->find(key);
      if (entry == source.fields->end()) continue;
      const value::Map* declaration = as_any_map(entry->second);
      if (declaration == nullptr) continue;
      const auto name = declaration->find(std::string_view("name"));
      const auto type = declaration->find(std::string_view("type"));
      // Incomplete declarations take no part in the comparison and are passed over without a
      // diagnostic.
      if (name == declaration->end() || type == declaration->end() || name->second.if_string() == nullptr ||
          type->second.if_string() == nullptr) {
        continue;
      }
      const std::string& type_text = *type->second.if_string();
      auto [stored, inserted] = attribute_types.try_emplace(*name->second.if_string(), type_text);
      if (!inserted && stored->second != type_text) {
        found.push_back(Diagnostic(codes::schema, "key attribute has conflicting types across declarations")
                            .with_field(field_path(source.prefix, key)));
      }
      // A declaration is compared with the previous one for the same attribute, not with the
      // first: types S, N, N give one finding, S, N, S give two.
      stored->second = type_text;
    }
  }

  enum class Billing { provisioned, on_demand, unknown };
  // A missing or non-string billingMode keeps this default. Unrecognized text becomes unknown,
  // which skips the throughput checks because neither rule can be applied.
  Billing billing = Billing::on_demand;
  if (const auto mode = fields.find(std::string_view("billingMode")); mode != fields.end()) {
    if (const std::string* text = mode->second.if_string()) {
      billing = *text == "provisioned"       ? Billing::provisioned
                : *text == "pay-per-request" ? Billing::on_demand
                                             : Billing::unknown;
    }
  }
  if (billing != Billing::unknown) {
    for (std::size_t i = 0; i < global_end; ++i) {
      const bool present = sources[i].fields->contains(std::string_view("provisionedThroughput"));
      const std::string field = field_path(sources[i].prefix, "provisionedThroughput");
      if (billing == Billing::provisioned && !present) {
        found.push_back(
            Diagnostic(codes::schema,
                       "provisioned billing requires provisionedThroughput for the table and each global index")
                .with_field(field));
      } else if (billing == Billing::on_demand && present) {
        found.push_back(
            Diagnostic(codes::schema, "provisionedThroughput requires provisioned billing").with_field(field));
      }
    }
  }

  // Set once for all findings, so the checks above need only fill in the field path.
  const std::string name(operation.name());
  for (Diagnostic& diagnostic : found) diagnostic.operation = name;
  return found;
}

}  // namespace corvabel::core::wexl::table_validation
