/*
 * Checks the JSON text of call records: how timestamps are written, which keys a started record
 * carries and in what order, and what an ended record holds. The records are built from a fixed
 * second plus a small offset, so the expected texts can be spelled out in full.
 */
#include "corvabel/aws_tracing/aws_call_record.hpp"

#include <gtest/gtest.h>

#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>

namespace corvabel::aws_tracing {
namespace {
namespace json = platform::json;
using namespace std::chrono;

// 1714571110 seconds after the Unix epoch is 2024-05-01T13:45:10Z, the whole second that the
// expected texts share.
platform::base::UtcTime at(nanoseconds since_whole_second) {
  return platform::base::UtcTime(seconds(1714571110)) + since_whole_second;
}

// Digits come in groups of three: none for a whole second, then three, six or nine. So 120 ms is
// written .120, not .12, and 1 ns needs all nine.
TEST(AwsCallRecordTest, TimesUseTheFewestExactFractionDigits) {
  const std::vector<std::pair<nanoseconds, std::string_view>> cases = {
      {nanoseconds(0), "2024-05-01T13:45:10Z"},
      {milliseconds(250), "2024-05-01T13:45:10.250Z"},
      {microseconds(1), "2024-05-01T13:45:10.000001Z"},
      {nanoseconds(1), "2024-05-01T13:45:10.000000001Z"},
      {nanoseconds(120'000'000), "2024-05-01T13:45:10.120Z"},
  };
  for (const auto& [offset, text] : cases) EXPECT_EQ(call_time_text(at(offset)), text);
}

// Compares the whole text, so a moved or missing key fails. Fields left unset must appear as null,
// and the phase, which is not set here, must come out as running.
TEST(AwsCallRecordTest, StartedRecordWritesEveryKeyInOrder) {
  AwsCallRecord record;
  record.call_id = "aws-call-1";
  record.flow_id = "flow";
  record.service = AwsService::dynamodb;
  record.operation = "Scan";
  record.region = "eu-west-1";
  record.started_at = at(milliseconds(5));
  record.request_summary = json::Value(json::Object{{"TableName", "Orders"}});
  EXPECT_EQ(json::to_json_text(AwsCallStartedPayload{record}),
            R"({"record":{"callId":"aws-call-1","parentId":null,"flowId":"flow","tabId":null,"service":"dynamodb",)"
            R"("operation":"Scan","profile":null,"region":"eu-west-1","resource":null,"phase":"running",)"
            R"("startedAt":"2024-05-01T13:45:10.005Z","finishedAt":null,"durationMs":null,"attemptCount":null,)"
            R"("error":null,"resultSummary":null,"requestSummary":{"TableName":"Orders"}}})");
}

// A duration of 0 is a measured value and must be written as 0, while the attempt count, never
// set, is null. The end lies 7 ns after the start, less than a millisecond.
TEST(AwsCallRecordTest, EndedRecordCarriesDurationZeroAndTheErrorObject) {
  AwsCallRecord record;
  record.call_id = "aws-call-2";
  record.service = AwsService::sts;
  record.operation = "GetCallerIdentity";
  record.phase = AwsCallPhase::cancelled;
  record.started_at = at(nanoseconds(0));
  record.finished_at = at(nanoseconds(7));
  record.duration_ms = 0;
  AwsError error;
  error.message = "stopped";
  error.user_message = "STS GetCallerIdentity was cancelled.";
  error.service = AwsService::sts;
  error.operation = "GetCallerIdentity";
  error.failure_kind = AwsFailureKind::cancelled;
  record.error = error;

  auto parsed = json::parse(json::to_json_text(AwsCallFailedPayload{record}));
  ASSERT_TRUE(parsed.has_value());
  const json::Value& r = (*parsed)["record"];
  EXPECT_EQ(parsed->size(), 1U);
  // The key count is the same as in the started record, so an ended record adds or drops none.
  EXPECT_EQ(r.size(), 17U);
  EXPECT_EQ(r["phase"].as_string(), "cancelled");
  EXPECT_EQ(r["finishedAt"].as_string(), "2024-05-01T13:45:10.000000007Z");
  EXPECT_EQ(json::write(r["durationMs"]), "0");
  EXPECT_TRUE(r["attemptCount"].is_null());
  EXPECT_EQ(r["error"]["failureKind"].as_string(), "cancelled");
  EXPECT_EQ(r["error"].size(), 17U);
}

}  // namespace
}  // namespace corvabel::aws_tracing
