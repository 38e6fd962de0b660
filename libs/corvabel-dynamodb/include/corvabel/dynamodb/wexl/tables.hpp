#pragma once

// The request-document operations on whole DynamoDB tables: describing a
// table (with its time to live), listing table names, creating a table and
// waiting until it is active, deleting one behind an optional guard and
// waiting until it is gone, and switching time to live on or off.
//
// Table requests are awaited one after another, never raced: a cancel or a
// deadline that comes during a request takes effect at the next check or
// inside the next one-second pause. Once CreateTable or DeleteTable has been
// answered the operation keeps what it knows of the table as its partial
// result, so a failure later in the wait does not hide that the table now
// exists or is gone.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <corvabel/core/wexl/control/run_control.hpp>
#include <platform/async/task.hpp>
#include <platform/json/value.hpp>

#include "corvabel/dynamodb/wexl/error.hpp"

namespace corvabel::dynamodb::wexl::codes {
inline constexpr std::string_view guard_failed = "WEXL_GUARD_FAILED";
}  // namespace corvabel::dynamodb::wexl::codes

namespace corvabel::dynamodb::wexl::tables {

using core::wexl::control::OperationControl;
using Fields = core::wexl::value::Map;

// ---- The table description document ----------------------------------------------

// "name", "arn", "status", "itemCount", "sizeBytes", "billingMode",
// "keySchema", "attributeDefinitions", "globalSecondaryIndexes",
// "localSecondaryIndexes", "creationDateTime" and, only with a stream,
// "streamArn", in that order; absent members are null or empty arrays.
// "billingMode" is "pay-per-request" only for a PAY_PER_REQUEST summary.
[[nodiscard]] platform::json::Value table_metadata(const ddb::TableDescription& table);

// Seconds since the epoch in RFC 3339 UTC, the fraction rounded to the
// microsecond with trailing zeros removed ("2024-05-01T12:00:00.5Z"); none
// outside the years 1 to 9999.
[[nodiscard]] std::optional<std::string> creation_time_text(double epoch_seconds);

// ---- Entry and operations -------------------------------------------------------------

// "dynamodb.describeTable", "dynamodb.listTables", "dynamodb.createTable",
// "dynamodb.deleteTable", "dynamodb.updateTimeToLive"; any other kind fails
// WEXL_SCHEMA "This is not a DynamoDB table operation.". A control that
// already ended fails before any field is read.
[[nodiscard]] platform::async::Task<Outcome<Value>> execute(const ddb::DynamoDbClient& client,
                                                            const Operation& operation,
                                                            const OperationControl& control);

// {"table": document + "timeToLive"?, "requestId"}.
[[nodiscard]] platform::async::Task<Outcome<Value>> describe(const ddb::DynamoDbClient& client,
                                                             const Operation& operation,
                                                             const OperationControl& control);
// {"count", "tableNames", "requestId"}.
[[nodiscard]] platform::async::Task<Outcome<Value>> list(const ddb::DynamoDbClient& client, const Operation& operation,
                                                         const OperationControl& control);
// {"tableArn", "tableName", "created", "status", "requestId"}.
[[nodiscard]] platform::async::Task<Outcome<Value>> create(const ddb::DynamoDbClient& client,
                                                           const Operation& operation, const OperationControl& control);
// {"tableName", "deleted", "requestId"}.
[[nodiscard]] platform::async::Task<Outcome<Value>> delete_table(const ddb::DynamoDbClient& client,
                                                                 const Operation& operation,
                                                                 const OperationControl& control);

// The operation's "guard": none without one or without
// "expectItemCountAtMost"; otherwise the table description its DescribeTable
// fetched. WEXL_GUARD_FAILED when the name or the reported item count
// does not pass. The item count is DescribeTable's, which DynamoDB refreshes
// only every few hours.
[[nodiscard]] platform::async::Task<Outcome<std::optional<ddb::TableDescription>>> validate_guard(
    const ddb::DynamoDbClient& client, const Operation& operation);

// One UpdateTimeToLive on the operation's table; the request id or "unknown".
[[nodiscard]] platform::async::Task<Outcome<std::string>> update_ttl(const ddb::DynamoDbClient& client,
                                                                     const Operation& operation,
                                                                     const OperationControl& control,
                                                                     std::string attribute, bool enabled);

// One second on the clock of the running task's runtime, ended at once by a
// cancel or a deadline; then a check.
[[nodiscard]] platform::async::Task<Outcome<void>> pause(const OperationControl& control);

// The termination's failure when the operation ended, else nothing.
[[nodiscard]] Outcome<void> check(const OperationControl& control);

// ---- Strict field readers --------------------------------------------------------------

// The text; WEXL_TYPE_MISMATCH "{key} must be a string." when absent or of another kind.
[[nodiscard]] Outcome<std::string> string(const Fields& fields, std::string_view key);
// A "map" or "nativeMap"; WEXL_TYPE_MISMATCH "{key} must be a map." otherwise.
[[nodiscard]] Outcome<const Fields*> map(const Fields& fields, std::string_view key);
// The list's maps in order, none when absent; "{key} must be an array." or
// "{key} entries must be maps.".
[[nodiscard]] Outcome<std::vector<const Fields*>> maps(const Fields& fields, std::string_view key);
// The bool, `fallback` when absent; "{key} must be a boolean.".
[[nodiscard]] Outcome<bool> boolean(const Fields& fields, std::string_view key, bool fallback);
// Only the kind "integer"; `fallback` when absent; "{key} must be an integer.".
[[nodiscard]] Outcome<std::optional<std::int64_t>> integer(const Fields& fields, std::string_view key,
                                                           std::optional<std::int64_t> fallback);

// ---- Creation fields ------------------------------------------------------------------------

// The key attributes of one CreateTable: name to type ("S", "N", "B"), in
// byte order of the names; every attribute recorded once.
class TableKeys {
 public:
  // Reads {"name", "type"} and records it; the element {name, key_type}.
  // WEXL_SCHEMA "Key attribute type must be S, N, or B." or "Key attribute
  // {name} has conflicting types.".
  [[nodiscard]] Outcome<ddb::KeySchemaElement> add(const Fields& key, std::string_view key_type);
  // "partitionKey" as HASH, then "sortKey" as RANGE when present.
  [[nodiscard]] Outcome<std::vector<ddb::KeySchemaElement>> schema(const Fields& fields);
  // One definition per recorded attribute, in name order; empties the keys.
  [[nodiscard]] std::vector<ddb::AttributeDefinition> definitions();

 private:
  std::map<std::string, std::string, std::less<>> types_;
};

// "projection" of an index map: "all", "keys-only" or {"include": [texts]}.
[[nodiscard]] Outcome<ddb::Projection> projection(const Fields& index);

// "provisionedThroughput" of a field map: required when `provisioned`,
// refused otherwise (after its units are checked).
[[nodiscard]] Outcome<std::optional<ddb::ProvisionedThroughput>> throughput(const Fields& fields, bool provisioned);

}  // namespace corvabel::dynamodb::wexl::tables
