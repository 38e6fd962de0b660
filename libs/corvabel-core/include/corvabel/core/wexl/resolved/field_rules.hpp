#pragma once

// Rules on an operation's fields shared by the check of a document before a
// run and the check of each operation once resolved: table ARNs, connection
// fields, export targets, required fields, signed 64-bit integer fields,
// DSQL parameters and DynamoDB attribute values. Each appends its findings
// to a list the caller owns and never fails otherwise.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "corvabel/core/wexl/diagnostic.hpp"
#include "corvabel/core/wexl/operation.hpp"
#include "corvabel/core/wexl/value/value.hpp"

namespace corvabel::core::wexl::resolved {

// The parts of a DynamoDB table ARN, views into the parsed text.
struct TableArn {
  std::string_view region;
  std::string_view table_name;
  friend bool operator==(const TableArn&, const TableArn&) = default;
};

// arn:{aws...}:dynamodb:{region}:{account}:table/{name}, no white space, a
// name without ":" or "/"; else WEXL_INVALID_TABLE_REFERENCE "Expected a
// DynamoDB table ARN" on the field "tableArn".
[[nodiscard]] std::expected<TableArn, Diagnostic> table_arn(std::string_view text);

// Empty "profileName"; for DynamoDB kinds "tableArn" and its region against
// "region"; for DSQL kinds an empty "databaseRole", then "clusterArn" and
// its region against "region".
void validate_known_connections(const Operation& operation, std::vector<Diagnostic>& out);

// A "dynamodb.export" whose literal target type is not "file".
void validate_export_target(const Operation& operation, std::vector<Diagnostic>& out);

// Before a run a required field must be present; once resolved "region"
// must be a non-empty string and "clusterArn" and "databaseRole" present.
enum class RequiredFieldForm : std::uint8_t { static_form, resolved_form };

// WEXL_MISSING_FIELD for "region" (DynamoDB executeStatement and
// listTables, every Athena kind), "clusterArn" and "databaseRole" (every
// DSQL kind), in that order.
void validate_required_fields(OperationKind kind, const value::Map& fields, RequiredFieldForm form,
                              std::vector<Diagnostic>& out);

// limit, maxRows, segment, maxItems, maxPages, segments, chunkSize,
// scanLimit, timeoutMs, concurrency, totalSegments, pollIntervalMs,
// readCapacityUnits, writeCapacityUnits, expectItemCountAtMost.
[[nodiscard]] bool integer_field(std::string_view name) noexcept;

// Every integer field that does not hold an exact signed 64-bit integer
// (an integer; a whole finite float in [-2^63, 2^63); a decimal that
// converts exactly), also inside "guard", "source", "provisionedThroughput"
// ("guard.limit") and the map elements of "globalSecondaryIndexes" and
// "localSecondaryIndexes" ("globalSecondaryIndexes[0].provisionedThroughput.readCapacityUnits").
[[nodiscard]] std::vector<Diagnostic> validate_integer_fields(const value::Map& fields);
// The same for the one entry `name` = `value`, appended to `out`.
void validate_integer_field(std::string_view name, const value::Value& value, std::vector<Diagnostic>& out);

// DSQL parameters may not be sets: "parameters", and "parameters" of each
// map element of "statements" ("statements[1].parameters[0]").
void validate_dsql_parameter_field(std::string_view name, const value::Value& value, std::vector<Diagnostic>& out);
void validate_dsql_parameters(const value::Value& value, std::string_view path, std::vector<Diagnostic>& out);
void validate_dsql_parameter(const value::Value& value, std::string_view path, std::vector<Diagnostic>& out);

// Every value that must convert to a DynamoDB attribute does ("item.id",
// "puts[0].id", "parameters[2]", "statements[1].parameters[0]"); "x-"
// entries are never examined.
void validate_attributes(const value::Map& fields, std::vector<Diagnostic>& out);

}  // namespace corvabel::core::wexl::resolved
