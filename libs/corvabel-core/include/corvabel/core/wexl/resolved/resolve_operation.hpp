#pragma once

// From a written operation to the one that runs: the document defaults
// merged in, every template evaluated, integer fields normalised.

#include <expected>
#include <string_view>

#include "corvabel/core/wexl/diagnostic.hpp"
#include "corvabel/core/wexl/expression.hpp"
#include "corvabel/core/wexl/operation.hpp"
#include "corvabel/core/wexl/value/value.hpp"

namespace corvabel::core::wexl::resolved {

// The operation's fields with each default that applies to its kind added
// where the operation has no field of that name ("region", "profileName",
// "endpointUrl" except DSQL, "workgroup" for Athena, "outputLocation" for
// athena.query, "clusterArn" and "databaseRole" for DSQL), then
// "profileName" = "default" when still absent.
[[nodiscard]] value::Map effective_fields(const Operation& operation, const value::Map& defaults);
// One entry of effective_fields without copying the others: the
// operation's own, else an applicable default, else the "default" profile
// for "profileName"; nullptr when there is none. Valid while the operation
// and the defaults are.
[[nodiscard]] const value::Value* effective_field(const Operation& operation, const value::Map& defaults,
                                                  std::string_view name);

// The resolved operation (same kind and span), or one diagnostic carrying
// the operation's name: a "consistentRead" that is not a literal boolean,
// or the first failure of resolving the effective fields. Integer fields
// holding an exact whole float or decimal become integers.
[[nodiscard]] std::expected<Operation, Diagnostic> resolve_operation(const Operation& operation,
                                                                     const value::Map& defaults,
                                                                     const expression::Roots& roots);

}  // namespace corvabel::core::wexl::resolved
