#pragma once

// The four Athena operations of request documents (athena.query,
// athena.listDatabases, athena.listTables, athena.describeTable) over an
// `AthenaApi`, under the operation's control: every call is abandoned the
// moment the run or the operation is cancelled or a deadline passes, and a
// query the operation started is stopped on the way out. Also the readers of
// the operations' fields, the builders of their result values and the
// redaction of SQL and S3 paths out of a failed query's texts.
//
// The api, the operation and the request passed by reference must outlive
// the task that uses them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <corvabel/core/wexl/control/run_control.hpp>
#include <corvabel/core/wexl/operation.hpp>
#include <corvabel/core/wexl/value/value.hpp>
#include <platform/async/select.hpp>
#include <platform/async/task.hpp>

#include "corvabel/athena/model.hpp"
#include "corvabel/athena/results.hpp"

namespace corvabel::athena::execute {

using core::wexl::Operation;
using core::wexl::control::OperationControl;
using core::wexl::control::Termination;
using core::wexl::value::Value;
using model::AthenaApi;
using model::AthenaError;
using model::MetadataRequest;
using model::QueryRequest;
using model::Result;

namespace codes {
inline constexpr std::string_view aws = "WEXL_AWS";
inline constexpr std::string_view type_mismatch = "WEXL_TYPE_MISMATCH";
inline constexpr std::string_view unsupported_operation = "WEXL_UNSUPPORTED_OPERATION";
}  // namespace codes

// How long a pending submission is still awaited after a termination, and
// how long StopQueryExecution may take; both on the runtime's clock.
inline constexpr std::chrono::milliseconds kStopGrace{900};

// ---- the operation ---------------------------------------------------------------

// Runs one resolved Athena operation: its result value, or its failure.
[[nodiscard]] platform::async::Task<Result<Value>> execute_with_api(const AthenaApi& api, const Operation& operation,
                                                                     OperationControl control);

// The failure of an operation that ended early: WEXL_TIMEOUT "The deadline
// expired." or WEXL_CANCELLED "Execution was cancelled.", dated at the
// termination's instant.
[[nodiscard]] AthenaError terminated(const Termination& termination);

// `pending` raced against the end of the operation, the end looked at first:
// its output, or `terminated` when the operation ended before, at the same
// moment as, or right after it completed. With the operation already ended
// `pending` is dropped unstarted.
template <class A>
platform::async::Task<std::expected<platform::async::detail::select_value_t<A>, AthenaError>> controlled(
    OperationControl control, A pending) {
  if (auto stop = control.checkpoint(); !stop) co_return std::unexpected(terminated(stop.error()));
  auto raced = control.run(std::move(pending));
  auto outcome = co_await std::move(raced);
  if (!outcome) co_return std::unexpected(terminated(outcome.error()));
  if (auto stop = control.checkpoint(); !stop) co_return std::unexpected(terminated(stop.error()));
  co_return std::move(*outcome);
}

// `controlled` for one call of the api, its own failure passed on.
template <class T>
platform::async::Task<Result<T>> controlled_call(OperationControl control, model::Call<T> call) {
  auto raced = controlled(std::move(control), std::move(call));
  auto outcome = co_await std::move(raced);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  co_return std::move(*outcome);
}

// athena.query: `query_inner`, its failures redacted.
[[nodiscard]] platform::async::Task<Result<Value>> query(const AthenaApi& api, const QueryRequest& request,
                                                          OperationControl control);
// Submits the query, waits for it and collects its rows unless told not to
// wait, and stops a query it owns when the operation ends early.
[[nodiscard]] platform::async::Task<Result<Value>> query_inner(const AthenaApi& api, const QueryRequest& request,
                                                                OperationControl control);
// Polls until the query ends, then reads its result pages up to the cap.
// `started` is the instant the operation noted its start (control's clock).
[[nodiscard]] platform::async::Task<Result<Value>> wait_and_collect(const AthenaApi& api,
                                                                     const QueryRequest& request,
                                                                     const model::Submission& submission,
                                                                     platform::async::TimePoint started,
                                                                     OperationControl control);
// Best effort: StopQueryExecution for a query the operation owns, awaited
// at most `kStopGrace`, its answer discarded. Not raced against the control.
[[nodiscard]] platform::async::Task<void> stop_if_owned(const AthenaApi& api, std::string query_execution_id,
                                                        bool client_token_supplied);

// The size of the next result page: 1000 without a cap, else what is still
// needed plus 2 (a header row, a row that shows truncation), at most 1000.
[[nodiscard]] std::int32_t page_size(std::uint64_t max_rows, std::size_t collected) noexcept;

// ---- fields ------------------------------------------------------------------------

// WEXL_TYPE_MISMATCH "Invalid resolved Athena field: {key}.".
[[nodiscard]] AthenaError invalid(std::string_view key);
// Absent: none; a string: its text; anything else (null included): invalid.
[[nodiscard]] Result<std::optional<std::string>> optional_text(const Operation& operation, std::string_view key);
// Absent: 1000; an exact signed 64-bit reading of the value; else invalid.
[[nodiscard]] Result<std::int64_t> integer(const Operation& operation, std::string_view key);

// The fields of athena.query, read in a fixed order; the first fault wins.
[[nodiscard]] Result<QueryRequest> query_request(const Operation& operation);
// The fields of the catalogue operations; listTables and describeTable need
// "database", describeTable also "tableName".
[[nodiscard]] Result<MetadataRequest> metadata_request(const Operation& operation);

// ---- result values -------------------------------------------------------------------

// A nativeMap of the pairs.
[[nodiscard]] Value object(std::initializer_list<std::pair<std::string_view, Value>> entries);
[[nodiscard]] Value count(std::size_t items);
[[nodiscard]] Value nullable(const std::optional<std::string>& text);
// The id, or "unknown" without one.
[[nodiscard]] Value request_id_value(const std::optional<std::string>& request_id);
// {"name","type"} per column, plus "comment" (string or null) when asked.
[[nodiscard]] Value columns(const std::vector<model::Column>& list, bool with_comments);
// {"name","tableType","columns","partitionKeys"}; with detail also
// "parameters", "createTime" and "lastAccessTime".
[[nodiscard]] Value table_value(const model::Table& table, bool with_detail);
// The athena.query result; `rows` absent when the operation did not wait.
// The collected rows are moved into the result.
[[nodiscard]] Value query_value(const model::Submission& submission, const model::QueryExecution& execution,
                                std::optional<results::CollectedRows> rows, platform::async::Duration elapsed);

// ---- redaction --------------------------------------------------------------------------

// Replaces the SQL text by "[SQL redacted]" (as given, then trimmed) and the
// middle of every S3 object path by "[redacted]", keeping bucket and last
// segment, in one text.
void redact(std::string& text, std::string_view sql);
// `redact` over the message and the AWS record's message, user message and
// error chain; the record's raw body is dropped. Code and details stay.
void redact_query_error(AthenaError& error, const QueryRequest& request);

}  // namespace corvabel::athena::execute
