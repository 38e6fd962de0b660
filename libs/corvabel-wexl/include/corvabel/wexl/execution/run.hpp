#pragma once

// Running a prepared request: the run loop, one operation's race against its
// termination, and the records a run produces.
//
//   RunControl control;                                  // cancel from anywhere
//   RequestResult result = co_await execution::run(executor, prepared, control);
//   platform::json::Value answer = result.to_tagged_json();   // secrets hidden
//
// `run` never fails: cancellations, deadlines, refused documents and failed
// operations all end in the result's status, its error or an outcome.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <platform/async/task.hpp>
#include <platform/json/value.hpp>

#include <corvabel/core/wexl/control/records.hpp>
#include <corvabel/core/wexl/control/run_control.hpp>
#include <corvabel/core/wexl/expression.hpp>
#include <corvabel/core/wexl/operation.hpp>
#include <corvabel/core/wexl/value/value.hpp>

#include "corvabel/wexl/aws_executor/execution_error.hpp"
#include "corvabel/wexl/execution/execution.hpp"

namespace corvabel::wexl::execution {

using aws_executor::ExecutionError;
using aws_executor::ExecutionFailure;
using aws_executor::RunExecutor;
using corvabel::core::wexl::control::Duration;
using corvabel::core::wexl::control::OperationControl;
using corvabel::core::wexl::control::RunControl;
using corvabel::core::wexl::control::RunPhase;
using corvabel::core::wexl::control::Termination;

enum class RequestStatus : std::uint8_t { success, partial, failed };
enum class OperationStatus : std::uint8_t { success, failed, skipped };

[[nodiscard]] std::string_view to_text(RequestStatus status) noexcept;
[[nodiscard]] std::string_view to_text(OperationStatus status) noexcept;

struct OperationOutcome {
  std::string name;
  std::string type;
  OperationStatus status = OperationStatus::failed;
  std::optional<std::string> started_at;
  std::optional<std::uint64_t> duration_ms;
  std::optional<bool> destructive;
  std::optional<std::string> endpoint;
  std::vector<EndpointUse> endpoint_uses;
  std::optional<std::string> skip_reason;
  std::optional<OperationError> error;
  std::vector<std::string> warnings;
  std::optional<Value> result;
};

struct RequestResult {
  std::string version;
  std::string request;
  RequestStatus status = RequestStatus::success;
  std::string started_at;
  std::string finished_at;
  std::optional<OperationError> error;
  std::vector<OperationOutcome> outcomes;
  // Never written: what the projection hides.
  std::vector<std::string> secret_values;
  std::vector<std::string> sql_texts;

  // The result as JSON, outcome results in their typed form when `typed`,
  // every secret value (and SQL text inside free text) redacted.
  [[nodiscard]] platform::json::Value project(bool typed) const;
  [[nodiscard]] platform::json::Value to_tagged_json() const { return project(true); }
};

// Now, in RFC 3339 UTC with exactly three fractional digits and "Z".
[[nodiscard]] std::string timestamp();

// The field as a non-negative integer number of milliseconds; none when it
// is missing, of another kind, or negative.
[[nodiscard]] std::optional<Duration> duration_field(const core::wexl::value::Map& fields, std::string_view key);

// The deadline an operation gets without a "timeoutMs" of its own.
[[nodiscard]] std::optional<Duration> default_deadline(core::wexl::OperationKind kind);

[[nodiscard]] OperationOutcome skipped_outcome(const Operation& operation, std::string_view reason);

// For a batch write: every put and delete as never submitted, in the shape
// of the batch writer's own ledger; none when "puts" or "deletes" does not
// resolve to a list.
[[nodiscard]] std::optional<Value> unattempted_batch(const Operation& operation,
                                                     const core::wexl::expression::Roots& context);

// The executor's failure into the outcome; the termination's error instead
// when it took effect no later than the failure was made.
void apply_failure(OperationOutcome& outcome, ExecutionFailure failure, const std::optional<Termination>& termination);

// One progress snapshot from the result under construction. `current` and
// `started_at` name the operation running, if any; the endpoint and its uses
// come already redacted.
void publish_progress(const RunControl& control, const RequestResult& result, RunPhase phase, std::uint64_t total,
                      const Operation* current = nullptr, std::string_view started_at = {},
                      std::optional<std::string> endpoint = std::nullopt, std::vector<EndpointUse> endpoint_uses = {});

// After a termination, how long an operation's executor work may take to
// answer by itself before it is abandoned.
inline constexpr Duration kTerminationGrace = std::chrono::seconds(2);

// Runs the prepared request through `executor`, whose `finish_run` is awaited
// exactly once. `control` is the run's; progress is published through it.
[[nodiscard]] platform::async::Task<RequestResult> run(RunExecutor& executor, const PreparedRequest& prepared,
                                                       RunControl control);

}  // namespace corvabel::wexl::execution
