/*
 * Turns operation logs into backend log entries and compares their JSON text in full, so that a
 * change in key names, key order or the use of null shows up. An OperationLog is filled in, moved
 * into backend_log_entry and written with to_json; the table cases first build their details from
 * an operation result or an error response and go through details_json to look at that part alone.
 * Sending is checked apart from this, with a sink that records what it is given and can be told to
 * fail.
 */
#include <gtest/gtest.h>

#include "corvabel/dynamodb/dynamo_error.hpp"
#include "corvabel/dynamodb/operation_result.hpp"
#include "corvabel/protocol/logs.hpp"
#include "corvabel_lib/service/logging.hpp"
#include "platform/json/parser.hpp"

namespace corvabel_lib::service::logging {
namespace {

namespace proto = corvabel::protocol::logs;

// Keeps the last event only; a second emit overwrites the first.
class FakeSink : public corvabel::app::EventSink {
 public:
  // The event is recorded before the failure is returned, so a refused send can still be
  // inspected.
  std::expected<void, std::string> emit(std::string_view name, std::string payload_json) override {
    name_ = name;
    payload_ = std::move(payload_json);
    if (fail_) return std::unexpected(std::string("window closed"));
    return {};
  }
  std::string name_;
  std::string payload_;
  bool fail_ = false;
};

TEST(BackendLog, SystemOperationWithoutErrorWritesNull) {
  OperationLog log;
  // The odd 5 ns shows that the time is split into whole seconds and a remainder without rounding:
  // 1714571110 and 5.
  log.time = std::chrono::system_clock::time_point{std::chrono::seconds{1'714'571'110} + std::chrono::nanoseconds{5}};
  log.level = proto::LogLevel::warning;
  log.group = proto::SystemGroup{};
  log.operation_type = proto::OperationType::app_start;
  // An absent error must appear as "error":null and not be left out of the object.
  log.details = proto::SystemOperation{"start", std::nullopt};
  log.duration_ms = 12;
  log.request_id = "unknown";
  EXPECT_EQ(proto::to_json(backend_log_entry(std::move(log))),
            R"({"timestamp":{"secs_since_epoch":1714571110,"nanos_since_epoch":5},"level":"warning",)"
            R"("group":{"type":"system"},"operationType":"appStart","requestId":"unknown","durationMs":12,)"
            R"("details":{"type":"systemOperation","action":"start","error":null}})");
}

TEST(BackendLog, TimeBeforeTheEpochIsZero) {
  OperationLog log;
  // Five seconds before the epoch has no unsigned form; converted directly, -5 would wrap to a
  // huge number. Both parts are expected to be 0 instead.
  log.time = std::chrono::system_clock::time_point{} - std::chrono::seconds{5};
  log.group = proto::ConfigGroup{};
  log.details = proto::ConfigOperation{"save", "settings", std::nullopt};
  const proto::BackendLogEntry entry = backend_log_entry(std::move(log));
  EXPECT_EQ(entry.timestamp.secs_since_epoch, 0u);
  EXPECT_EQ(entry.timestamp.nanos_since_epoch, 0u);
}

TEST(BackendLog, EmitSendsTheEntryItselfAndReturnsTheShellsError) {
  FakeSink sink;
  proto::BackendLogEntry entry;
  entry.group = proto::AuthGroup{"dev"};
  entry.details = proto::AuthOperation{"dev", "login", "ok", std::nullopt};
  ASSERT_TRUE(emit_backend_log(sink, entry));
  EXPECT_EQ(sink.name_, "backend-log");
  // The payload is the entry's own JSON, with no wrapper around it.
  EXPECT_EQ(sink.payload_, proto::to_json(entry));
  // The same entry is sent again, so the sink's refusal is the only difference, and its text must
  // come back unchanged.
  sink.fail_ = true;
  EXPECT_EQ(emit_backend_log(sink, entry).error(), "window closed");
}

// The "details" object of an entry carrying `details`.
std::string details_json(OperationDetails details) {
  // The group is needed for a complete entry but does not affect the part returned.
  OperationLog log;
  log.group = proto::TableGroup{"arn:aws:dynamodb:eu-west-1:1:table/t"};
  log.details = std::move(details);
  const std::string json = proto::to_json(backend_log_entry(std::move(log)));
  const auto at = json.find(R"("details":)");
  // The key with its quotes and colon is 10 characters, and one more is taken off for the entry's
  // closing brace. For {"details":{}} the size is 14 and at is 1, so 2 characters from position 11
  // give {}. This holds only while details is the last key; without the key the whole text is
  // returned, so a failed comparison shows it.
  return at == std::string::npos ? json : json.substr(at + 10, json.size() - at - 11);
}

TEST(BackendLog, SuccessfulPageKeepsCountsCursorCapacityAndParams) {
  corvabel::dynamodb::OperationResult result;
  result.count = 2;
  result.scanned_count = 9;
  result.last_evaluated_key = "eyJwayI6eyJTIjoiYSJ9fQ==";
  result.request_id = "R1";
  corvabel::dynamodb::ConsumptionDetails consumed;
  consumed.capacity_units = 1.5;
  consumed.table = corvabel::dynamodb::TableConsumption{1.0, 0.5, std::nullopt};
  // The map from index name to consumption comes out as an array of objects, each with its name
  // inside. The local indexes, left unset, come out as null.
  consumed.global_secondary_indexes = std::map<std::string, corvabel::dynamodb::IndexConsumption>{{"byDate", {0.5}}};
  result.consumed_capacity = consumed;
  // 1.50 must come back as 1.50 and not 1.5: the parameters keep their numbers as they were
  // written.
  const auto params = platform::json::parse(R"({"limit":50,"ratio":1.50})");
  ASSERT_TRUE(params);
  EXPECT_EQ(details_json(from_operation_result(result, *params)),
            R"({"type":"tableOperation","itemsCount":2,"scannedCount":9,)"
            R"("consumedCapacity":{"capacityUnits":1.5,"readCapacityUnits":null,"writeCapacityUnits":null,)"
            R"("table":{"capacityUnits":1.0,"readCapacityUnits":0.5,"writeCapacityUnits":null},)"
            R"("globalSecondaryIndexes":[{"name":"byDate","capacityUnits":0.5}],"localSecondaryIndexes":null},)"
            R"("lastEvaluatedKey":"eyJwayI6eyJTIjoiYSJ9fQ==","indexName":null,"filterExpression":null,)"
            R"("params":{"limit":50,"ratio":1.50},"error":null})");
}

TEST(BackendLog, LastPageWithoutCapacityStillCarriesBothCounts) {
  // A default result stands for an empty last page. Its counts are written as 0, which keeps it
  // apart from a failed call, where they are null.
  const corvabel::dynamodb::OperationResult result;
  EXPECT_EQ(details_json(from_operation_result(result, std::nullopt)),
            R"({"type":"tableOperation","itemsCount":0,"scannedCount":0,"consumedCapacity":null,)"
            R"("lastEvaluatedKey":null,"indexName":null,"filterExpression":null,"params":null,"error":null})");
}

// The request's parameters stay in params even when they name an index; indexName itself remains
// null.
TEST(BackendLog, FailedCallKeepsTheErrorsFactsAndParams) {
  corvabel::dynamodb::ErrorResponse error;
  error.error_type = "ResourceNotFoundException";
  error.message = "Requested resource not found";
  error.request_id = "R2";
  error.status_code = 400;
  error.aws_error_type = "ResourceNotFoundException";
  // Set so that its absence from the expected text proves something; the service name below is
  // dropped in the same way.
  error.details = "not kept";
  error.metadata.service = "DynamoDB";
  // These pairs alone become the error's metadata object.
  error.metadata.aws_metadata = {{"error_code", "ResourceNotFoundException"}, {"request_id", "R2"}};
  const auto params = platform::json::parse(R"({"indexName":"byDate"})");
  ASSERT_TRUE(params);
  EXPECT_EQ(details_json(from_error_with_params(error, *params)),
            R"({"type":"tableOperation","itemsCount":null,"scannedCount":null,"consumedCapacity":null,)"
            R"("lastEvaluatedKey":null,"indexName":null,"filterExpression":null,"params":{"indexName":"byDate"},)"
            R"("error":{"error_type":"ResourceNotFoundException","message":"Requested resource not found",)"
            R"("aws_error_type":"ResourceNotFoundException","status_code":400,)"
            R"("metadata":{"error_code":"ResourceNotFoundException","request_id":"R2"}}})");

  // An error made from a bare message has no AWS type or status, so both are null, while metadata
  // is an empty object and not null.
  const corvabel::dynamodb::ErrorResponse bare = corvabel::dynamodb::ErrorResponse::from_msg("boom");
  EXPECT_EQ(details_json(from_error_with_params(bare, std::nullopt)),
            R"({"type":"tableOperation","itemsCount":null,"scannedCount":null,"consumedCapacity":null,)"
            R"("lastEvaluatedKey":null,"indexName":null,"filterExpression":null,"params":null,)"
            R"("error":{"error_type":"GeneralError","message":"boom","aws_error_type":null,"status_code":null,)"
            R"("metadata":{}}})");
}

}  // namespace
}  // namespace corvabel_lib::service::logging
