#pragma once

// Expression attribute names and values, the update expression (whole or
// from SET, REMOVE, ADD and DELETE clauses), and consumed capacity as a
// document value.

#include <optional>
#include <string>

#include "corvabel/dynamodb/wexl/error.hpp"

namespace corvabel::dynamodb::wexl {

// "expressionAttributeNames": none when absent or empty; otherwise a map of
// texts. WEXL_TYPE_MISMATCH "expressionAttributeNames must be a map." or
// "Expression attribute names must be strings.".
[[nodiscard]] Outcome<std::optional<ddb::NameMap>> names(const Operation& operation);

// "expressionAttributeValues" through `native::item`; none when absent or empty.
[[nodiscard]] Outcome<std::optional<ddb::AttributeMap>> values(const Operation& operation);

// "updateExpression" unchanged when it is a string (WEXL_SCHEMA
// "updateExpression cannot be mixed with update clauses." beside any clause
// field); otherwise the string clauses in the order "setExpression",
// "removeExpression", "addExpression", "deleteExpression", each trimmed and
// led by its keyword unless its first word already is it (any letter case),
// joined by blanks. WEXL_MISSING_FIELD "An update expression or clause is
// required." when nothing remains.
[[nodiscard]] Outcome<std::string> update_expression(const Operation& operation);

// The "nativeMap" document of one answer's consumed capacity: "tableName",
// "capacityUnits", "readCapacityUnits", "writeCapacityUnits" (floats),
// "table" and per-index "globalSecondaryIndexes" / "localSecondaryIndexes"
// details, each present only when reported.
[[nodiscard]] Value capacity(const ddb::ConsumedCapacity& consumed);
// "capacityUnits", "readCapacityUnits", "writeCapacityUnits", when reported.
[[nodiscard]] Value capacity_detail(const ddb::Capacity& units);

}  // namespace corvabel::dynamodb::wexl
