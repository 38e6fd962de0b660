/*
 * Renames one operation and carries the change through the document, in dependency lists and in
 * expressions of operations and defaults. It works on a copy, which is returned only if every step
 * succeeds, so the caller's document stays as it was. Dependencies are matched by the name as
 * written, expressions by its normalized form.
 */
#include "corvabel/core/wexl/edit/rename.hpp"

#include <string>
#include <utility>

#include "corvabel/core/wexl/expression.hpp"
#include "corvabel/core/wexl/operation.hpp"

namespace corvabel::core::wexl::edit {

namespace {

// Rewrites `old_root` in `field`; the failure of either step is the field's.
std::expected<void, Diagnostic> rename_in_field(std::string_view key, value::Value& field, std::string_view old_root,
                                                std::string_view new_root) {
  auto roots = expression::field_expression_roots(key, field);
  if (!roots) return std::unexpected(std::move(roots.error()));
  // Fields that don't mention the old root leave here, so rename_field_root's demand for an
  // identifier as new root applies just to fields that need rewriting.
  if (!roots->contains(old_root)) return {};
  return expression::rename_field_root(key, field, old_root, new_root);
}

}  // namespace

void rename_dependency(value::Value& value, std::string_view old_name, std::string_view new_name) {
  // Iterative: a "dependsOn" list nested to any depth cannot exhaust the stack.
  std::vector<value::Value*> pending{&value};
  while (!pending.empty()) {
    value::Value* current = pending.back();
    pending.pop_back();
    if (const std::string* text = current->if_string()) {
      // Exact match on the raw name; another spelling with the same normalized form is left alone.
      // Values that are neither strings nor lists are passed over.
      if (*text == old_name) *current = value::Value::string(std::string(new_name));
    } else if (value::List* list = current->if_list()) {
      for (value::Value& member : *list) pending.push_back(&member);
    }
  }
}

std::expected<Document, std::vector<Diagnostic>> rename_operation(const Document& document, std::uint64_t index,
                                                                  std::string_view new_name) {
  if (index >= document.operations.size()) {
    return std::unexpected(std::vector<Diagnostic>{Diagnostic(codes::schema, "Operation index does not exist")});
  }
  const std::string old_name(document.operations[index].name());
  const std::string old_root = normalize_operation_name(old_name);
  const std::string new_root = normalize_operation_name(new_name);

  // Objections to the new name are collected together, so an empty name and a clash can be
  // reported at once.
  std::vector<Diagnostic> refused;
  if (new_name.empty()) {
    refused.push_back(Diagnostic(codes::schema, "Operation name must not be empty").with_field("name"));
  }
  for (std::size_t i = 0; i < document.operations.size(); ++i) {
    // Skipping the operation itself permits a new name that normalizes to its own old root.
    if (i != index && normalize_operation_name(document.operations[i].name()) == new_root) {
      refused.push_back(Diagnostic(codes::duplicate_operation, "Operation names must be unique after normalization")
                            .with_field("name"));
      break;
    }
  }
  if (document.variables.contains(new_root)) {
    refused.push_back(Diagnostic(codes::root_collision, "Operation result root collides with a document variable")
                          .with_field("name"));
  }
  if (!refused.empty()) return std::unexpected(std::move(refused));

  Document renamed = document;
  renamed.operations[index].fields.insert_or_assign("name", value::Value::string(std::string(new_name)));
  // If both names normalize alike, expressions already use the right root and just the dependency
  // lists need the new spelling.
  const bool roots_change = old_root != new_root;

  std::vector<Diagnostic> failures;
  for (Operation& operation : renamed.operations) {
    if (auto depends = operation.fields.find("dependsOn"); depends != operation.fields.end()) {
      rename_dependency(depends->second, old_name, new_name);
    }
    if (!roots_change) continue;
    for (auto& [key, field] : operation.fields) {
      if (auto renamed_field = rename_in_field(key, field, old_root, new_root); !renamed_field) {
        failures.push_back(
            std::move(renamed_field.error()).with_field(key).with_operation(std::string(operation.name())));
        // One failure per operation is reported, then the next operation is tried; defaults below
        // report each failing entry.
        break;
      }
    }
  }
  if (roots_change) {
    for (auto& [key, entry] : renamed.defaults) {
      if (auto renamed_entry = rename_in_field(key, entry, old_root, new_root); !renamed_entry) {
        failures.push_back(std::move(renamed_entry.error()).with_field("defaults." + key));
      }
    }
  }
  if (!failures.empty()) return std::unexpected(std::move(failures));
  return renamed;
}

}  // namespace corvabel::core::wexl::edit
