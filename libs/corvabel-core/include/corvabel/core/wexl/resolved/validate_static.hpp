#pragma once

// The check of a whole request document before any operation runs and
// without any AWS call: everything that can already be known to be wrong.
//
//   auto diagnostics = resolved::validate_static(document, run_inputs);
//
// Templates over the caller's roots and the document's variables are
// evaluated; a field that uses another operation's result is examined as
// far as it goes without it and checked again once resolved.

#include <cstddef>
#include <string_view>
#include <vector>

#include "corvabel/core/wexl/diagnostic.hpp"
#include "corvabel/core/wexl/document.hpp"
#include "corvabel/core/wexl/expression.hpp"
#include "corvabel/core/wexl/value/value.hpp"

namespace corvabel::core::wexl::resolved {

// The document rules first: when they report anything, exactly their list.
// Otherwise every operation in document order, every field in name order,
// each diagnostic stamped with its operation's name. A variable replaces a
// caller root of the same name. Never fails; duplicates are kept.
[[nodiscard]] std::vector<Diagnostic> validate_static(const Document& document, const expression::Roots& roots);
// The same for a document that document::parse has just given: the reader
// has already held it to the document rules (and found nothing), so only
// the operations are examined. `order`, when the caller has it, is the
// document's execution order (document::execution_order); it is found here
// otherwise.
[[nodiscard]] std::vector<Diagnostic> validate_static_operations(const Document& document,
                                                                 const expression::Roots& roots,
                                                                 const std::vector<std::size_t>* order = nullptr);

// The "source" of a dynamodb.import that waits for another operation's
// result: `written` as in the document, `partial` its resolution with
// `deferred` roots left as written. Type, keys of the source type, required
// and string entries, an empty profile, the table ARN against the region and
// the format, skipping every entry that still waits. A key of `written`
// that waits itself (or does not resolve to a string) gives nothing at all.
[[nodiscard]] std::vector<Diagnostic> validate_partial_import_source(const value::Map& written,
                                                                     const value::Map& partial,
                                                                     const expression::Roots& static_roots,
                                                                     const expression::RootSet& deferred);

// Attribute values (and DSQL parameters when `dsql`) inside a field that
// waits in part for other operations: each part whose templates can already
// be evaluated is resolved and converted; fields read "item.id",
// "parameters[1]", "statements[0].parameters[2]".
void validate_static_attributes(std::string_view key, const value::Value& value, const expression::Roots& static_roots,
                                const expression::RootSet& deferred, bool dsql, std::vector<Diagnostic>& out);

}  // namespace corvabel::core::wexl::resolved
