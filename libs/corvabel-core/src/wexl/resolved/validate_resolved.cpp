// The resolved operation against the field rules and its kind's schema.

#include "corvabel/core/wexl/resolved/validate_resolved.hpp"

#include <string>
#include <utility>

#include "corvabel/core/wexl/resolved/field_rules.hpp"
#include "corvabel/core/wexl/table_validation.hpp"
#include "corvabel/core/wexl/validation.hpp"

namespace corvabel::core::wexl::resolved {

// Gathers every finding on a resolved operation: connections, required fields, attribute values,
// export target, table definition and schema. No step stops the others, and an empty result means
// none was found. The operation's name is put on all findings at the end, since the field rules do
// not know it.
std::vector<Diagnostic> validate_resolved(const Operation& operation, bool fields_checked) {
  std::vector<Diagnostic> out;
  validate_known_connections(operation, out);
  validate_required_fields(operation.kind, operation.fields, RequiredFieldForm::resolved_form, out);
  // A caller passes true only after checking each field itself; the attribute, parameter and field
  // schema checks would otherwise report the same findings twice.
  if (!fields_checked) {
    validate_attributes(operation.fields, out);
    if (operation.kind >= OperationKind::dsql_query) {
      for (const auto& [name, entry] : operation.fields) validate_dsql_parameter_field(name, entry, out);
    }
  }
  validate_export_target(operation, out);
  for (Diagnostic& diagnostic : table_validation::validate_create_table(operation))
    out.push_back(std::move(diagnostic));
  for (Diagnostic& diagnostic :
       fields_checked
           ? validation::validate_operation_with_fields_checked(operation.kind, operation.fields)
           : validation::validate_operation_fields(operation.kind, operation.fields, validation::FieldMode::resolved)) {
    out.push_back(std::move(diagnostic));
  }
  const std::string name(operation.name());
  for (Diagnostic& diagnostic : out) diagnostic.operation = name;
  return out;
}

}  // namespace corvabel::core::wexl::resolved
