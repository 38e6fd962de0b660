/*
 * Turns the outcome of a DynamoDB operation into a log entry and sends it to the app as an event.
 * The first step is from_operation_result for a success or from_error_with_params for a failure;
 * both give the same details type. The caller puts those details in an OperationLog,
 * backend_log_entry converts that to the wire form, and emit_backend_log sends it as JSON.
 */
#include "corvabel_lib/service/logging.hpp"

#include <utility>

#include "corvabel/dynamodb/dynamo_error.hpp"
#include "corvabel/dynamodb/operation_result.hpp"
#include "platform/json/writer.hpp"

namespace corvabel_lib::service::logging {
namespace {

namespace proto = corvabel::protocol::logs;

// Absent parameters stay absent, while a JSON null that was given is logged as the text null.
std::optional<proto::RawJson> raw_params(const std::optional<platform::json::Value>& params) {
  if (!params) return std::nullopt;
  return proto::RawJson{platform::json::write(*params)};
}

// Keeps "not reported" apart from "reported but empty". The map is ordered, so entries come out
// sorted by index name.
std::optional<std::vector<IndexConsumption>> index_consumptions(
    const std::optional<std::map<std::string, corvabel::dynamodb::IndexConsumption>>& indexes) {
  if (!indexes) return std::nullopt;
  std::vector<IndexConsumption> out;
  out.reserve(indexes->size());
  for (const auto& [name, index] : *indexes) out.push_back(IndexConsumption{name, index.capacity_units});
  return out;
}

}  // namespace

OperationDetails from_operation_result(const corvabel::dynamodb::OperationResult& result,
                                       const std::optional<platform::json::Value>& params) {
  proto::TableOperation details;
  if (const auto& consumed = result.consumed_capacity) {
    ConsumptionDetails capacity;
    capacity.capacity_units = consumed->capacity_units;
    if (consumed->table) {
      capacity.table = proto::TableConsumption{consumed->table->capacity_units, consumed->table->read_capacity_units,
                                               consumed->table->write_capacity_units};
    }
    capacity.global_secondary_indexes = index_consumptions(consumed->global_secondary_indexes);
    capacity.local_secondary_indexes = index_consumptions(consumed->local_secondary_indexes);
    details.consumed_capacity = std::move(capacity);
  }
  details.items_count = result.count;
  details.scanned_count = result.scanned_count;
  details.last_evaluated_key = result.last_evaluated_key;
  details.params = raw_params(params);
  return details;
}

OperationDetails from_error_with_params(const corvabel::dynamodb::ErrorResponse& error,
                                        const std::optional<platform::json::Value>& params) {
  // Only the parameters and the error are filled in; counts and capacity keep their defaults.
  proto::TableOperation details;
  details.params = raw_params(params);
  details.error = ErrorDetails{error.error_type, error.message, error.aws_error_type, error.status_code,
                               error.metadata.aws_metadata};
  return details;
}

corvabel::protocol::logs::BackendLogEntry backend_log_entry(OperationLog log) {
  using namespace std::chrono;
  corvabel::protocol::logs::SystemTime timestamp;
  const auto since_epoch = duration_cast<nanoseconds>(log.time.time_since_epoch());
  // The target fields are unsigned, so a time before 1970 leaves them at their defaults. Otherwise
  // 1.5 seconds splits into 1 and 500,000,000.
  if (since_epoch.count() >= 0) {
    const auto secs = duration_cast<seconds>(since_epoch);
    timestamp.secs_since_epoch = static_cast<std::uint64_t>(secs.count());
    timestamp.nanos_since_epoch = static_cast<std::uint32_t>((since_epoch - secs).count());
  }
  return corvabel::protocol::logs::BackendLogEntry{
      timestamp,
      log.level,
      std::move(log.group),
      log.operation_type,
      std::move(log.request_id),
      log.duration_ms,
      std::move(log.details),
  };
}

std::expected<void, std::string> emit_backend_log(corvabel::app::EventSink& sink,
                                                  const corvabel::protocol::logs::BackendLogEntry& entry) {
  return sink.emit("backend-log", corvabel::protocol::logs::to_json(entry));
}

}  // namespace corvabel_lib::service::logging
