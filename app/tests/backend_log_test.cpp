#include <gtest/gtest.h>

#include "corvabel_lib/service/logging.hpp"
#include "corvabel_protocol/logs.hpp"

namespace corvabel_lib::service::logging {
namespace {

namespace proto = corvabel_protocol::logs;

class FakeSink : public EventSink {
 public:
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
  log.time = std::chrono::system_clock::time_point{std::chrono::seconds{1'714'571'110} + std::chrono::nanoseconds{5}};
  log.level = proto::LogLevel::warning;
  log.group = proto::SystemGroup{};
  log.operation_type = proto::OperationType::app_start;
  log.details = proto::SystemOperation{"start", std::nullopt};
  log.duration_ms = 12;
  log.request_id = "unknown";
  EXPECT_EQ(proto::to_json(backend_log_entry(std::move(log))),
            R"({"timestamp":{"secs_since_epoch":1714571110,"nanos_since_epoch":5},"level":"warning",)"
            R"("group":{"type":"system"},"operationType":"appStart","requestId":"unknown","durationMs":12,)"
            R"("details":{"type":"systemOperation","action":"start","error":null}})");
}

TEST(BackendLog, TableOperationKeepsEveryKeyInOrderAndSnakeCaseErrors) {
  proto::ErrorDetails error{"ServiceError", "Throttled \"hard\"\n", "ThrottlingException", 400,
                            {{"code", "ThrottlingException"}, {"request_id", "R1"}}};
  proto::ConsumptionDetails consumed;
  consumed.capacity_units = 2.5;
  consumed.table = proto::TableConsumption{2.0, std::nullopt, std::nullopt};
  consumed.global_secondary_indexes = std::vector<proto::IndexConsumption>{{"byDate", 0.5}};
  proto::TableOperation details;
  details.items_count = 3;
  details.scanned_count = 10;
  details.consumed_capacity = consumed;
  details.params = proto::RawJson{R"({"Limit":10})"};
  details.error = error;
  const proto::BackendLogEntry entry{{}, proto::LogLevel::error,
                                     proto::TableGroup{"arn:aws:dynamodb:eu-west-1:1:table/t"},
                                     proto::OperationType::batch_write, "R1", 7, details};
  EXPECT_EQ(proto::to_json(entry),
            R"({"timestamp":{"secs_since_epoch":0,"nanos_since_epoch":0},"level":"error",)"
            R"("group":{"type":"table","arn":"arn:aws:dynamodb:eu-west-1:1:table/t"},"operationType":"batchWrite",)"
            R"("requestId":"R1","durationMs":7,"details":{"type":"tableOperation","itemsCount":3,"scannedCount":10,)"
            R"("consumedCapacity":{"capacityUnits":2.5,"readCapacityUnits":null,"writeCapacityUnits":null,)"
            R"("table":{"capacityUnits":2.0,"readCapacityUnits":null,"writeCapacityUnits":null},)"
            R"("globalSecondaryIndexes":[{"name":"byDate","capacityUnits":0.5}],"localSecondaryIndexes":null},)"
            R"("lastEvaluatedKey":null,"indexName":null,"filterExpression":null,"params":{"Limit":10},)"
            R"("error":{"error_type":"ServiceError","message":"Throttled \"hard\"\n","aws_error_type":)"
            R"("ThrottlingException","status_code":400,"metadata":{"code":"ThrottlingException","request_id":"R1"}}}})");
}

TEST(BackendLog, SqlGroupAndStatementsUseTheirWireNames) {
  proto::SqlOperation sql;
  sql.sql = "select 1";
  sql.columns = std::vector<std::string>{"a"};
  sql.statements = std::vector<proto::SqlStatementOutcome>{
      {"SELECT 1", "select", proto::DsqlStatementState::not_run, 1, std::nullopt,
       proto::DsqlCommitStatus::rolled_back, 4}};
  const proto::BackendLogEntry entry{{}, proto::LogLevel::debug, proto::SqlGroup{"tab", "t1", {}, {}, "postgres", {}, {}},
                                     proto::OperationType::sql_query, "none", 0, sql};
  const std::string json = proto::to_json(entry);
  EXPECT_NE(json.find(R"("group":{"type":"sql","sourceType":"tab","sourceId":"t1","tableArn":null,"tableName":null,)"
                      R"("database":"postgres","engine":null,"schema":null})"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("statements":[{"commandTag":"SELECT 1","kind":"select","state":"notRun","rowCount":1,)"
                      R"("rowsAffected":null,"commitStatus":"rolledBack","elapsedMs":4}]})"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("columns":["a"])"), std::string::npos);
}

TEST(BackendLog, TimeBeforeTheEpochIsZero) {
  OperationLog log;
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
  EXPECT_EQ(sink.payload_, proto::to_json(entry));
  sink.fail_ = true;
  EXPECT_EQ(emit_backend_log(sink, entry).error(), "window closed");
}

TEST(BackendLog, TextIsEscapedAndInvalidUtf8Replaced) {
  proto::BackendLogEntry entry;
  entry.group = proto::SystemGroup{};
  entry.details = proto::SystemOperation{std::string("a\x01\\\xff\xc3\xa9/", 7), std::nullopt};
  const std::string json = proto::to_json(entry);
  EXPECT_NE(json.find("\"action\":\"a\\u0001\\\\\xef\xbf\xbd\xc3\xa9/\""), std::string::npos) << json;
}

}  // namespace
}  // namespace corvabel_lib::service::logging
