#pragma once

// The last check of an operation just before it runs, once every template of
// its fields has been evaluated (see resolve_operation).

#include <vector>

#include "corvabel/core/wexl/diagnostic.hpp"
#include "corvabel/core/wexl/operation.hpp"

namespace corvabel::core::wexl::resolved {

// Connection fields, required fields (a non-empty "region" where the kind
// needs one; "clusterArn" and "databaseRole" present for DSQL), attribute
// values, DSQL parameters, the export target, the createTable rules and the
// kind's resolved schema, in that order. Everything found is returned, each
// diagnostic carrying the operation's name ("" when it has none); an empty
// list means the operation may run.
//
// With `fields_checked`, the caller has already checked every
// non-structural field on its own (its attribute values, its DSQL
// parameters, validation::validate_resolved_field) and found nothing: these
// checks are functions of each field alone, so they would find nothing again
// and are left out (see validation::validate_operation_with_fields_checked).
[[nodiscard]] std::vector<Diagnostic> validate_resolved(const Operation& operation, bool fields_checked = false);

}  // namespace corvabel::core::wexl::resolved
