/*
 * Checks the JSON forms of the execution control records and a few of their value rules.
 * RunProgress is tested for writing, while EndpointUse is written by two routes and read back from
 * both an object and an array. The tests compare whole strings, so key order and the choice
 * between null and an omitted key are part of what they hold fixed. Termination and
 * ExecutionFailure are checked directly, without JSON.
 */
#include <gtest/gtest.h>

#include <platform/json/reader.hpp>
#include <platform/json/writer.hpp>

#include "corvabel/core/wexl/control/records.hpp"

namespace corvabel::core::wexl::control {
namespace {

namespace json = platform::json;

// Leaves source unset, so it takes its default, which the tests below see written as
// documentOverride. Profile, region and endpoint stay absent.
EndpointUse bare_use() {
  return EndpointUse{
      .operation_name = "load", .operation_kind = "dynamodb.query", .role = "operation", .service = "dynamodb"};
}

TEST(ControlRecords, RunProgressKeysAndOmissions) {
  // Absent values come out in two ways: the operation, kind, times and endpoint are written as
  // null, while the item counts and the list of endpoint uses lose their keys altogether.
  EXPECT_EQ(json::to_json_text(RunProgress{.phase = RunPhase::validating, .total = 3}),
            R"({"phase":"validating","currentOperation":null,"currentKind":null,"completed":0,"total":3,)"
            R"("requestStartedAt":null,"operationStartedAt":null,"currentEndpoint":null})");

  // The item total is 2^64 - 1, the largest unsigned 64-bit number. Passing it through a double or
  // a signed integer would change the digits.
  RunProgress running{.phase = RunPhase::running,
                      .current_operation = "load",
                      .current_kind = "dynamodb.query",
                      .completed = 1,
                      .total = 2,
                      .request_started_at = "2026-01-02T03:04:05.678Z",
                      .operation_started_at = "2026-01-02T03:04:06.000Z",
                      .current_endpoint = "http://localhost:8000",
                      .current_items = ItemProgress{5, 18446744073709551615u}};
  // No endpoint uses: the counts follow the endpoint directly.
  EXPECT_EQ(json::to_json_text(running),
            R"({"phase":"running","currentOperation":"load","currentKind":"dynamodb.query","completed":1,)"
            R"("total":2,"requestStartedAt":"2026-01-02T03:04:05.678Z","operationStartedAt":)"
            R"("2026-01-02T03:04:06.000Z","currentEndpoint":"http://localhost:8000",)"
            R"("currentItems":{"processed":5,"total":18446744073709551615}})");

  // With the counts gone, the endpoint uses are the last key, so the text searched for can end
  // with the closing brace of the whole object.
  running.current_items.reset();
  EndpointUse use = bare_use();
  use.region = "eu-west-1";
  use.source = EndpointSource::saved_profile;
  running.current_endpoint_uses = {use};
  EXPECT_NE(json::to_json_text(running).find(
                R"("currentEndpointUses":[{"operationName":"load","operationKind":"dynamodb.query",)"
                R"("role":"operation","service":"dynamodb","region":"eu-west-1","source":"savedProfile"}]})"),
            std::string::npos);
}

TEST(ControlRecords, EndpointUseWritesOnlyPresentOptionals) {
  const std::string five =
      R"({"operationName":"load","operationKind":"dynamodb.query","role":"operation","service":"dynamodb",)"
      R"("source":"documentOverride"})";
  EXPECT_EQ(json::to_json_text(bare_use()), five);
  // Writing through a value tree must give the same bytes as writing directly, key order included.
  EXPECT_EQ(json::write(to_value(bare_use())), five);

  EndpointUse full = bare_use();
  full.profile = "dev";
  // An empty region is a present one, so it is written as "" and not left out.
  full.region = "";
  full.endpoint = "http://127.0.0.1:4566";
  EXPECT_EQ(json::to_json_text(full),
            R"({"operationName":"load","operationKind":"dynamodb.query","role":"operation","service":"dynamodb",)"
            R"("profile":"dev","region":"","endpoint":"http://127.0.0.1:4566","source":"documentOverride"})");
  EXPECT_EQ(json::read_text<EndpointUse>(json::to_json_text(full)), full);
}

TEST(ControlRecords, EndpointUseEquality) {
  EndpointUse other_source = bare_use();
  other_source.source = EndpointSource::saved_profile;
  EXPECT_NE(bare_use(), other_source);
  // An empty string and an absent region must stay different, since they also write differently.
  EndpointUse empty_region = bare_use();
  empty_region.region = "";
  EXPECT_NE(bare_use(), empty_region);
}

TEST(ControlRecords, EndpointUseReadingForms) {
  const auto read = [](std::string_view text) { return json::read_text<EndpointUse>(text); };
  // The array form lists all eight members in order, with null for each absent optional. The
  // source may be an object whose one key is the variant name and whose value is null.
  EXPECT_EQ(read(R"(["load","dynamodb.query","operation","dynamodb",null,null,null,{"documentOverride":null}])"),
            bare_use());
  // A null profile reads as absent and an unknown key is skipped, so both give the bare record.
  EXPECT_EQ(read(R"({"operationName":"load","operationKind":"dynamodb.query","role":"operation",)"
                 R"("service":"dynamodb","profile":null,"extra":1,"source":"documentOverride"})"),
            bare_use());

  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // Each text has one fault, and the message is compared word for word. A repeated key is refused
  // even when both values are equal, and the array form may not stop early, even though some
  // members are optional in the object form.
  const Case cases[] = {
      {R"({"operationName":"a","operationKind":"b","role":"c","service":"d"})", "missing field `source`"},
      {R"({"operationName":"a","operationName":"a","operationKind":"b","role":"c","service":"d","source":"savedProfile"})",
       "duplicate field `operationName`"},
      {R"({"operationName":"a","operationKind":"b","role":"c","service":"d","source":"elsewhere"})",
       "unknown variant `elsewhere`, expected `documentOverride` or `savedProfile`"},
      {R"(["a","b","c","d"])", "invalid length 4, expected struct EndpointUse with 8 elements"},
      {R"({"operationName":5,"operationKind":"b","role":"c","service":"d","source":"savedProfile"})",
       "invalid type: integer, expected a string"},
  };
  for (const Case& c : cases) {
    auto result = read(c.text);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().message, c.message) << c.text;
  }
}

TEST(ControlRecords, TerminationTextsAndFailureResult) {
  Termination deadline{TimePoint{}, TerminationReason::deadline_expired, true};
  EXPECT_EQ(deadline.text(), "The deadline expired.");
  EXPECT_EQ(deadline.code(), "WEXL_TIMEOUT");
  Termination cancel{TimePoint{}, TerminationReason::cancelled, false};
  EXPECT_EQ(cancel.text(), "Execution was cancelled.");
  EXPECT_EQ(cancel.code(), "WEXL_CANCELLED");

  // A second with_result replaces the first, so the failure carries 2 and not 1.
  auto failure = ExecutionFailure<std::string>::at_instant("boom", TimePoint{})
                     .with_result(value::Value::integer(1))
                     .with_result(value::Value::integer(2));
  EXPECT_EQ(failure.result, value::Value::integer(2));
  EXPECT_TRUE(failure.warnings.empty());
}

}  // namespace
}  // namespace corvabel::core::wexl::control
