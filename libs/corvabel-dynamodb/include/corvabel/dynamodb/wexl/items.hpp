#pragma once

// The request-document operations on single items, PartiQL statements, and
// query and scan pages. Each takes the client of the operation's connection,
// the resolved operation and its control, all borrowed until it ends, and
// gives a "map" value or a failure. Nothing is retried here and no failure
// carries partial items.

#include <cstdint>
#include <optional>
#include <string_view>

#include <corvabel/core/wexl/control/run_control.hpp>
#include <platform/async/task.hpp>

#include "corvabel/dynamodb/wexl/error.hpp"

namespace corvabel::dynamodb::wexl::items {

using core::wexl::control::OperationControl;

// Sends one request, raced against the operation's end with the end looked
// at first: an operation that already ended sends nothing; one that ends
// while the request is in flight abandons it at once (a write may then have
// been applied or not). The service's output unchanged, or the failure of
// `terminated` or of `aws_error` under `api_operation`.
template <class Output>
platform::async::Task<Outcome<Output>> call(const OperationControl& control, const ddb::DynamoDbClient& client,
                                            const Operation& operation, std::string_view api_operation,
                                            platform::async::Task<ddb::Outcome<Output>> request) {
  auto raced = control.run(std::move(request));
  std::expected<ddb::Outcome<Output>, Termination> outcome = co_await std::move(raced);
  if (!outcome) co_return std::unexpected(terminated(outcome.error()));
  if (!*outcome) co_return std::unexpected(aws_error(client, operation, api_operation, outcome->error()));
  co_return std::move(**outcome);
}

// "dynamodb.get", "dynamodb.put", "dynamodb.update", "dynamodb.delete",
// "dynamodb.executeStatement", "dynamodb.query", "dynamodb.scan"; any other
// kind fails WEXL_UNSUPPORTED_OPERATION "Not an item operation.". A control
// that already ended fails before any field is read.
[[nodiscard]] platform::async::Task<Outcome<Value>> execute(const ddb::DynamoDbClient& client,
                                                            const Operation& operation,
                                                            const OperationControl& control);

// GetItem: {"item", "found", "requestId", "consumedCapacity"?}.
[[nodiscard]] platform::async::Task<Outcome<Value>> get(const ddb::DynamoDbClient& client, const Operation& operation,
                                                        const OperationControl& control);
// PutItem, UpdateItem, DeleteItem: {"attributes", "requestId", "consumedCapacity"?}.
[[nodiscard]] platform::async::Task<Outcome<Value>> mutate(const ddb::DynamoDbClient& client,
                                                           const Operation& operation, const OperationControl& control);
// ExecuteStatement pages: {"count", "items", "pages", "nextToken", "requestId"}.
[[nodiscard]] platform::async::Task<Outcome<Value>> statement(const ddb::DynamoDbClient& client,
                                                              const Operation& operation,
                                                              const OperationControl& control);
// Query or Scan pages: {"count", "items", "scannedCount", "pages",
// "lastEvaluatedKey", "requestId", "consumedCapacity"?}. "maxPages" bounds
// the requests (default 1; 0 reads to the end; negative reads one),
// "maxItems" stops further pages once reached (the last page stays whole).
[[nodiscard]] platform::async::Task<Outcome<Value>> read_pages(const ddb::DynamoDbClient& client,
                                                               const Operation& operation,
                                                               const OperationControl& control);

// The field as a signed 32-bit integer: none when absent or not an exact
// integer; WEXL_TYPE_MISMATCH "{field} is outside the DynamoDB integer
// range." beyond it.
[[nodiscard]] Outcome<std::optional<std::int32_t>> int32(const Operation& operation, std::string_view field);

// "exclusiveStartKey": none; a page token (a string); or a key map.
[[nodiscard]] Outcome<std::optional<ddb::AttributeMap>> start_key(const Operation& operation);

// Adds one page's capacity into the total: maps member by member, floats
// summed, anything else keeps the total's value.
void merge_capacity(Value& total, Value page);

}  // namespace corvabel::dynamodb::wexl::items
