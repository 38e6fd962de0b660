#pragma once

#include <vector>

#include "corvabel/core/wexl/diagnostic.hpp"
#include "corvabel/core/wexl/operation.hpp"

namespace corvabel::core::wexl::table_validation {

// The rules of a "dynamodb.createTable" that span fields and indexes: one
// type per key attribute across the table and its secondary indexes, and
// provisioned throughput exactly where the billing mode asks for it. Field
// values are read as written (an unresolved template is plain text here).
// Every finding is reported, in the order found, with `operation` set to the
// operation's name; other kinds give none. Never fails.
[[nodiscard]] std::vector<Diagnostic> validate_create_table(const Operation& operation);

}  // namespace corvabel::core::wexl::table_validation
