#pragma once

// Renaming one operation of a document and carrying the new name through
// its dependents: "dependsOn" entries by exact text, template roots by the
// normalised name.

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "corvabel/core/wexl/diagnostic.hpp"
#include "corvabel/core/wexl/document.hpp"
#include "corvabel/core/wexl/value/value.hpp"

namespace corvabel::core::wexl::edit {

// A changed copy of `document` (the given one is never changed), or the
// reasons: an index past the end alone; else an empty name, a name that
// collides after normalisation with another operation's, a root equal to a
// variable; else the templates that could not be rewritten. Fields named
// "x-..." and the structural fields are never searched for templates; the
// source text keeps the old name.
[[nodiscard]] std::expected<Document, std::vector<Diagnostic>> rename_operation(const Document& document,
                                                                                std::uint64_t index,
                                                                                std::string_view new_name);

// One "dependsOn" value in place: a string equal to `old_name` byte for byte
// becomes `new_name`; lists (nested ones too) member by member; anything
// else stays.
void rename_dependency(value::Value& value, std::string_view old_name, std::string_view new_name);

}  // namespace corvabel::core::wexl::edit
