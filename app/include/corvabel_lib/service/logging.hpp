#pragma once

// The backend log: one structured record per notable operation, sent to the
// front end's log view as the event "backend-log".

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "corvabel/app/event_sink.hpp"
#include "corvabel/protocol/logs.hpp"
#include "platform/json/value.hpp"

namespace corvabel::dynamodb {
struct ErrorResponse;
struct OperationResult;
}  // namespace corvabel::dynamodb

namespace corvabel_lib::service::logging {

// The service side shares the payload's variants and fields one to one, so
// producers fill the same types they are sent as.
using LogLevel = corvabel::protocol::logs::LogLevel;
using OperationType = corvabel::protocol::logs::OperationType;
using LogGroup = corvabel::protocol::logs::LogGroup;
using OperationDetails = corvabel::protocol::logs::OperationDetails;
using ConsumptionDetails = corvabel::protocol::logs::ConsumptionDetails;
using IndexConsumption = corvabel::protocol::logs::IndexConsumption;
using ErrorDetails = corvabel::protocol::logs::ErrorDetails;

// The record of one operation, as its producer fills it.
struct OperationLog {
  std::chrono::system_clock::time_point time;
  LogLevel level = LogLevel::info;
  LogGroup group;
  OperationType operation_type = OperationType::query;
  OperationDetails details;
  std::uint64_t duration_ms = 0;
  std::string request_id;
};

// The details of a successful Query or Scan page: both counts always, the
// cursor, the consumed capacity (its total, the table's share and one entry
// per index; no top-level read or write units) and `params` as given.
[[nodiscard]] OperationDetails from_operation_result(const corvabel::dynamodb::OperationResult& result,
                                                     const std::optional<platform::json::Value>& params);

// The details of a failed DynamoDB call: the error's type, message, AWS error
// type, HTTP status and AWS metadata, and `params` as given.
[[nodiscard]] OperationDetails from_error_with_params(const corvabel::dynamodb::ErrorResponse& error,
                                                      const std::optional<platform::json::Value>& params);

// The payload for `log`: everything copied, the time as seconds and
// nanoseconds since the epoch (both 0 before it).
[[nodiscard]] corvabel::protocol::logs::BackendLogEntry backend_log_entry(OperationLog log);

// Emits "backend-log" with the entry itself as the payload. A failed emit
// comes back as the shell's error text; the entry is then lost, and the
// producer decides what that means.
[[nodiscard]] std::expected<void, std::string> emit_backend_log(corvabel::app::EventSink& sink,
                                                                const corvabel::protocol::logs::BackendLogEntry& entry);

}  // namespace corvabel_lib::service::logging
