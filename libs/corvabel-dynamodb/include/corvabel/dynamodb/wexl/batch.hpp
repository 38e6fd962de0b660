#pragma once

// The request-document operations that move many items: batch reads and
// writes in DynamoDB-sized chunks, and transactions of up to 100 actions.
//
// Only unprocessed keys and writes are repeated, at most five requests per
// chunk with pauses of 25, 50, 100 and 200 ms; a failed request is never
// repeated here. A batch write keeps a ledger of every single write
// (success, failed, unknown, skipped) and hands it to the operation control
// after every step, so a failure still tells write by write what happened.
// Batch and transaction requests are raced against the operation's end
// with the request looked at first: an answer that is ready is always taken.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <corvabel/core/wexl/control/run_control.hpp>
#include <platform/async/task.hpp>
#include <platform/json/value.hpp>

#include "corvabel/dynamodb/wexl/error.hpp"

namespace corvabel::dynamodb::wexl::codes {
inline constexpr std::string_view unprocessed_items = "WEXL_UNPROCESSED_ITEMS";
inline constexpr std::string_view region_mismatch = "WEXL_REGION_MISMATCH";
}  // namespace corvabel::dynamodb::wexl::codes

namespace corvabel::dynamodb::wexl::batch {

using core::wexl::control::OperationControl;

// ---- Entry and operations -------------------------------------------------------------

// "dynamodb.batchGet", "dynamodb.batchWrite" (no stop flag, publishing),
// "dynamodb.transactWrite", "dynamodb.transactGet"; any other kind fails
// WEXL_UNSUPPORTED_OPERATION "Unsupported multi-item operation.".
[[nodiscard]] platform::async::Task<Outcome<Value>> execute(const ddb::DynamoDbClient& client,
                                                            const Operation& operation,
                                                            const OperationControl& control);

// BatchGetItem in chunks of 100 keys: {"count", "items", "unprocessedKeys"
// (always empty), "requestId", "consumedCapacity"?}. The client is used as given.
[[nodiscard]] platform::async::Task<Outcome<Value>> execute_get(const ddb::DynamoDbClient& client,
                                                                const Operation& operation,
                                                                const OperationControl& control);

// BatchWriteItem in chunks of 25 writes (the puts, then the deletes) on a
// copy of the client whose own retries are off. The result, and the partial
// result of every failure after the fields are read, is the ledger
// document. `stop`, owned by the caller and set by another task, ends the
// write before its next attempt or after its next answer; `publish` hands
// each ledger snapshot to the control as the operation's partial result.
[[nodiscard]] platform::async::Task<Outcome<Value>> execute_write(const ddb::DynamoDbClient& client,
                                                                  const Operation& operation,
                                                                  const OperationControl& control,
                                                                  const std::atomic<bool>* stop, bool publish);

// TransactGetItems: {"count", "items" (null where no item), "requestId", "consumedCapacity"?}.
[[nodiscard]] platform::async::Task<Outcome<Value>> execute_transact_get(const ddb::DynamoDbClient& client,
                                                                         const Operation& operation,
                                                                         const OperationControl& control);
// TransactWriteItems: {"actionCount", "requestId", "consumedCapacity"?}. A
// cancelled transaction fails TransactionCanceledException with the details
// {"cancellationReasons": [{"code", "message", "item"}, ...]}. Once answered,
// the result is kept as the operation's partial result, so a termination
// noticed after the answer still shows that the transaction was applied.
[[nodiscard]] platform::async::Task<Outcome<Value>> execute_transact_write(const ddb::DynamoDbClient& client,
                                                                           const Operation& operation,
                                                                           const OperationControl& control);

// ---- The write ledger ---------------------------------------------------------------------

struct WriteState {
  std::optional<platform::json::Value> error_document;
  bool submitted = false;
  bool in_flight = false;
  bool uncertain = false;
  bool succeeded = false;
};

// The fate of every write of one batch write: the puts in their order, then
// the deletes in theirs.
class WriteLedger {
 public:
  WriteLedger(std::size_t puts, std::size_t deletes);

  std::vector<WriteState> states;
  std::string request_id = "unknown";
  std::vector<Value> capacities;
  std::size_t put_count = 0;

  // Confirmed by a response: "success", error document removed.
  void succeeded(std::size_t position);
  // {"putCount", "deleteCount", "unprocessedCount", "writeOutcomes",
  // "requestId", "consumedCapacity"?}.
  [[nodiscard]] Value result() const;
  // The failure with the ledger document as its partial result.
  [[nodiscard]] Failure failure(Failure failure) const;
  // Hands the document to the control when `publish`: the first time
  // whole, later by changing in place only the writes whose outcome changed.
  void publish(const OperationControl& control, bool publish);

 private:
  [[nodiscard]] Value outcome_document(std::size_t position) const;
  // What each write's published outcome was built from.
  std::vector<std::uint8_t> shown_;
  bool shown_any_ = false;
};

// "success", "unknown", "failed" or "skipped" and its reason (none for "success").
[[nodiscard]] std::pair<std::string_view, std::optional<std::string_view>> outcome(const WriteState& state);

// ---- Shared routines --------------------------------------------------------------------------

// The control's checkpoint as the failure of `terminated`.
[[nodiscard]] Outcome<void> checkpoint(const OperationControl& control);
// `checkpoint`, then WEXL_CANCELLED "Another worker failed; remaining writes
// were stopped." when `stop` is given and set.
[[nodiscard]] Outcome<void> write_checkpoint(const OperationControl& control, const std::atomic<bool>* stop);
// 25 ms shifted left by `attempt` on the running task's runtime clock, raced
// against the operation's end (neither preferred); then `checkpoint`.
[[nodiscard]] platform::async::Task<Outcome<void>> backoff(const OperationControl& control, int attempt);

// The field's elements: WEXL_TYPE_MISMATCH "{name} must resolve to an
// array." for another kind; absent: empty, or WEXL_MISSING_FIELD "Missing
// {name}." when `required`. A view into the operation.
[[nodiscard]] Outcome<std::span<const Value>> list(const Operation& operation, std::string_view name, bool required);
// The field through `native::item`; WEXL_MISSING_FIELD "Missing {name}." when absent.
[[nodiscard]] Outcome<ddb::AttributeMap> required_item(const Operation& operation, std::string_view name);

// The failure for a response that names another table or several.
[[nodiscard]] Failure unexpected_table();

// The entry of a per-table response map that belongs to `table` (the ARN the
// request used, or the table name after ":table/"): null when the map is
// absent or empty; WEXL_AWS "The batch response referenced an unexpected
// table." when it finds none or the map holds more than one entry.
template <class Entry>
[[nodiscard]] Outcome<const Entry*> table_response(const std::optional<std::map<std::string, Entry>>& map,
                                                   std::string_view table) {
  if (!map || map->empty()) return static_cast<const Entry*>(nullptr);
  auto found = map->find(std::string(table));
  if (found == map->end()) {
    const auto marker = table.find(":table/");
    const std::string_view short_name = marker == std::string_view::npos ? table : table.substr(marker + 7);
    found = map->find(std::string(short_name));
  }
  if (found == map->end() || map->size() != 1) return std::unexpected(unexpected_table());
  return &found->second;
}

// The positions within `submitted` of the returned `unprocessed` writes,
// each matched to the first equal write not yet taken; none when one
// matches nothing.
[[nodiscard]] std::optional<std::set<std::size_t>> match_unprocessed(std::span<const ddb::WriteRequest> submitted,
                                                                     std::span<const ddb::WriteRequest> unprocessed);

// A "nativeMap" of the pairs.
[[nodiscard]] Value object(std::vector<std::pair<std::string, Value>> pairs);
// Sets "consumedCapacity" of a map result when `capacities` is not empty.
void include_capacities(Value& result, std::vector<Value> capacities);

// ---- Transactions ----------------------------------------------------------------------------

// One operation per entry of `field` ("gets" or "actions"): the request's
// "name", "region" and "tableArn" with the entry's keys over them; all
// tables in the request's region (WEXL_REGION_MISMATCH "Transaction tables
// must share one region.") and account (WEXL_SCHEMA "Transaction tables
// must share one AWS account."), between 1 and 100 entries.
[[nodiscard]] Outcome<std::vector<Operation>> transaction_actions(const Operation& operation, std::string_view field);
// One TransactWriteItems element from an entry operation, its table named
// as a request through `client` names it (`table_to_send`).
[[nodiscard]] Outcome<ddb::TransactWriteItem> build_transact_write(const ddb::DynamoDbClient& client,
                                                                   const Operation& entry);
// The "items" of a TransactGetItems answer, position by position; WEXL_AWS
// when the answer does not hold one response per get.
[[nodiscard]] Outcome<core::wexl::value::List> transaction_results(std::span<const ddb::ItemResponse> responses,
                                                                   std::size_t gets);
// {"cancellationReasons": [{"code", "message", "item"}...]} in the order of the reasons.
[[nodiscard]] platform::json::Value cancellation_details(std::span<const ddb::CancellationReason> reasons);

}  // namespace corvabel::dynamodb::wexl::batch
