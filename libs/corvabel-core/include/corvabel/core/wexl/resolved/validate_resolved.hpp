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
// With `attributes_checked`, the caller has already checked the attribute
// values and DSQL parameters of every field that holds them, each field on
// its own, and found nothing: both checks are functions of each field alone,
// so they would find nothing again and are left out.
[[nodiscard]] std::vector<Diagnostic> validate_resolved(const Operation& operation, bool attributes_checked = false);

}  // namespace corvabel::core::wexl::resolved
