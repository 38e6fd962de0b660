/*
 * Checks the JSON text of backend log entries. An entry combines a timestamp, level, group,
 * operation type, request id and duration with a details value, and both group and details are
 * variants that write their own type tag. One test fixes a full table operation, a second looks
 * for the SQL parts inside a larger text, and the last covers escaping and broken UTF-8.
 */
#include <gtest/gtest.h>

#include "corvabel/protocol/logs.hpp"

namespace corvabel::protocol::logs {
namespace {

namespace proto = corvabel::protocol::logs;

TEST(BackendLogEntry, TableOperationKeepsEveryKeyInOrderAndSnakeCaseErrors) {
  proto::ErrorDetails error{"ServiceError",
                            "Throttled \"hard\"\n",
                            "ThrottlingException",
                            400,
                            {{"code", "ThrottlingException"}, {"request_id", "R1"}}};
  // Consumption nests: the totals, the table's share and the shares per index each carry their own
  // numbers. The writer copies them without adding up, so 2.5, 2.0 and 0.5 appear as given, and
  // unset capacities become null.
  proto::ConsumptionDetails consumed;
  consumed.capacity_units = 2.5;
  consumed.table = proto::TableConsumption{2.0, std::nullopt, std::nullopt};
  consumed.global_secondary_indexes = std::vector<proto::IndexConsumption>{{"byDate", 0.5}};
  proto::TableOperation details;
  details.items_count = 3;
  details.scanned_count = 10;
  details.consumed_capacity = consumed;
  // Raw JSON goes into the entry as it stands. Params therefore appear as the object {"Limit":10},
  // not as a quoted string with escaped quotes.
  details.params = proto::RawJson{R"({"Limit":10})"};
  details.error = error;
  // The empty first initializer leaves the timestamp at its default, which is written as zero
  // seconds and zero nanoseconds since the epoch.
  const proto::BackendLogEntry entry{{},
                                     proto::LogLevel::error,
                                     proto::TableGroup{"arn:aws:dynamodb:eu-west-1:1:table/t"},
                                     proto::OperationType::batch_write,
                                     "R1",
                                     7,
                                     details};
  // Naming is mixed on purpose of the format: the entry and its details use camel case, but the
  // members inside error keep snake case, such as error_type and status_code.
  EXPECT_EQ(
      proto::to_json(entry),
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

TEST(BackendLogEntry, SqlGroupAndStatementsUseTheirWireNames) {
  proto::SqlOperation sql;
  sql.sql = "select 1";
  sql.columns = std::vector<std::string>{"a"};
  sql.statements = std::vector<proto::SqlStatementOutcome>{{"SELECT 1", "select", proto::DsqlStatementState::not_run, 1,
                                                            std::nullopt, proto::DsqlCommitStatus::rolled_back, 4}};
  // The unset members of the group are written as null, not dropped, so a consumer finds the same
  // keys for each SQL group.
  const proto::BackendLogEntry entry{{},
                                     proto::LogLevel::debug,
                                     proto::SqlGroup{"tab", "t1", {}, {}, "postgres", {}, {}},
                                     proto::OperationType::sql_query,
                                     "none",
                                     0,
                                     sql};
  const std::string json = proto::to_json(entry);
  // Searches for fragments because the SQL details hold further keys that this test does not fix.
  // The whole text is printed when a search fails.
  EXPECT_NE(json.find(R"("group":{"type":"sql","sourceType":"tab","sourceId":"t1","tableArn":null,"tableName":null,)"
                      R"("database":"postgres","engine":null,"schema":null})"),
            std::string::npos)
      << json;
  // The closing brackets at the end of the fragment matter: they show that statements is the last
  // key of the details.
  EXPECT_NE(json.find(R"("statements":[{"commandTag":"SELECT 1","kind":"select","state":"notRun","rowCount":1,)"
                      R"("rowsAffected":null,"commitStatus":"rolledBack","elapsedMs":4}]})"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("columns":["a"])"), std::string::npos);
}

TEST(BackendLogEntry, TextIsEscapedAndInvalidUtf8Replaced) {
  proto::BackendLogEntry entry;
  entry.group = proto::SystemGroup{};
  // Seven bytes: a letter, a control character, a backslash, a lone 0xff, the two bytes of a valid
  // é and a slash. The explicit length has to match if the literal is edited.
  entry.details = proto::SystemOperation{std::string("a\x01\\\xff\xc3\xa9/", 7), std::nullopt};
  const std::string json = proto::to_json(entry);
  EXPECT_NE(json.find("\"action\":\"a\\u0001\\\\\xef\xbf\xbd\xc3\xa9/\""), std::string::npos) << json;
}

}  // namespace
}  // namespace corvabel::protocol::logs
