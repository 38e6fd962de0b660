/*
 * Feeds made-up AWS call events to an Activity and checks the records that come out at the other
 * end. Events go through handle(), are matched by call id, and reach a RecordingSink by way of the
 * AppHandle; records() reads them back in the order they were sent. A call has to be opened by a
 * running event before its end counts, and release() ends the run for good. Error texts and
 * resources pass through redaction with the secrets given to the Activity. The last test covers
 * skipped_contexts(), which works out profile, region and resource for operations by name without
 * running them.
 */
#include "corvabel_lib/commands/wexl_activity.hpp"

#include <gtest/gtest.h>

#include <corvabel/core/wexl/operation.hpp>

#include "shell_test_support.hpp"

namespace corvabel_lib::commands::wexl_activity {
namespace {

namespace json = platform::json;
namespace tracing = corvabel::aws_tracing;
namespace model = corvabel::core::wexl;
using tracing::AwsCallPhase;
using tracing::AwsFailureKind;
using tracing::AwsService;

// Shares one sink between the app handle and the test, so records stay readable after the Activity
// is gone.
class WexlActivityTest : public ::testing::Test {
 protected:
  // Declared before app, which is initialised from it.
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  host::AppHandle app{sink};

  // Only "Read" has a kind here; that entry is where the operationType "dynamodb.get" in the
  // request summary comes from.
  std::shared_ptr<Activity> activity(std::vector<std::string> secrets = {}) {
    return std::make_shared<Activity>(app, AwsCallScope{"run-1", "run-1", std::nullopt}, std::move(secrets),
                                      OperationKinds{{"Read", "dynamodb.get"}});
  }

  // Context and operation name are the same for every event, so tests differ only in call id and
  // phase. Error, request id and status stay unset unless a test fills them in.
  static WexlAwsEvent event(std::uint64_t id, AwsCallPhase phase) {
    WexlAwsEvent out;
    out.context = AwsErrorContext{"GetItem", "dev", "eu-west-1", "Orders", AwsService::dynamodb};
    out.wexl_operation = "Read";
    out.call_id = id;
    out.phase = phase;
    return out;
  }

  // Pairs each event's name with the "record" part of its payload. The result is a copy, so
  // callers keep it in a local before taking references into it.
  std::vector<std::pair<std::string, json::Value>> records() const {
    std::vector<std::pair<std::string, json::Value>> out;
    for (const auto& e : sink->events()) out.emplace_back(e.name, parse_json(e.payload)["record"]);
    return out;
  }
};

// Gives four records: start of 1, start of 2, end of 2, and the closing of 1 by release(). The
// later start of 3, the late cancel of 1 and the destruction add nothing.
TEST_F(WexlActivityTest, ReleaseClosesCallsStillOpenAsCancelledAndIgnoresLaterOnes) {
  auto run = activity();
  run->handle(event(1, AwsCallPhase::running));
  run->handle(event(2, AwsCallPhase::running));
  run->handle(event(2, AwsCallPhase::succeeded));
  run->release();
  run->handle(event(3, AwsCallPhase::running));
  run->handle(event(1, AwsCallPhase::cancelled));
  run.reset();

  auto seen = records();
  ASSERT_EQ(seen.size(), 4U);
  EXPECT_EQ(seen[3].first, "aws-call-failed");
  const json::Value& closed = seen[3].second;
  // The id is compared with the one in the start record, since that pairing is what lets a reader
  // join the two.
  EXPECT_EQ(closed["callId"].as_string(), seen[0].second["callId"].as_string());
  EXPECT_EQ(closed["phase"].as_string(), "failed");
  EXPECT_EQ(closed["error"]["failureKind"].as_string(), "cancelled");
  EXPECT_EQ(closed["error"]["message"].as_string(), "DynamoDB GetItem did not complete successfully.");
}

// Five events give two records: a repeated start, an end without a start and a second end are all
// dropped.
TEST_F(WexlActivityTest, EachCallIsOpenedOnceAndClosedOnce) {
  auto run = activity();
  run->handle(event(1, AwsCallPhase::running));
  run->handle(event(1, AwsCallPhase::running));
  run->handle(event(9, AwsCallPhase::failed));  // never started
  run->handle(event(1, AwsCallPhase::succeeded));
  run->handle(event(1, AwsCallPhase::failed));  // already closed
  auto seen = records();
  ASSERT_EQ(seen.size(), 2U);
  EXPECT_EQ(seen[0].first, "aws-call-started");
  EXPECT_EQ(json::to_json_text(seen[0].second["requestSummary"]),
            R"({"requestOperation":"Read","operationType":"dynamodb.get"})");
  EXPECT_EQ(seen[0].second["parentId"].as_string(), "run-1");
  EXPECT_EQ(seen[1].first, "aws-call-finished");
  // With no request id or status on the event, both keys are still present and hold null.
  EXPECT_EQ(json::to_json_text(seen[1].second["resultSummary"]), R"({"awsRequestId":null,"httpStatus":null})");
}

// The secret is also the table name, so it turns up in the message, resource, error chain and raw
// text at once. The shown message is built anew from service, operation and error code, and chain
// and raw text are left out.
TEST_F(WexlActivityTest, FailuresAreShownInTheirSafeForm) {
  auto run = activity({"Orders"});
  run->handle(event(1, AwsCallPhase::running));
  WexlAwsEvent failed = event(1, AwsCallPhase::failed);
  tracing::AwsError error;
  error.message = "raw service text with Orders";
  error.service = AwsService::dynamodb;
  // Differs from the GetItem of the event's context, which shows that the message names the
  // error's own operation.
  error.operation = "PutItem";
  error.resource = "Orders";
  error.aws_error_code = "ConditionalCheckFailedException";
  error.error_chain = std::vector<std::string>{"Orders"};
  error.raw = "Orders";
  error.failure_kind = AwsFailureKind::service;
  failed.error = error;
  // Id and status are set on the event, not on the error, yet are expected inside the error
  // record.
  failed.aws_request_id = "REQ1";
  failed.http_status = 400;
  run->handle(failed);
  run->handle(event(2, AwsCallPhase::running));
  run->handle(event(2, AwsCallPhase::failed));  // no error given

  auto seen = records();
  ASSERT_EQ(seen.size(), 4U);
  const json::Value& put = seen[1].second["error"];
  EXPECT_EQ(put["message"].as_string(),
            "DynamoDB PutItem did not complete successfully (ConditionalCheckFailedException).");
  EXPECT_EQ(put["userMessage"].as_string(), put["message"].as_string());
  EXPECT_EQ(put["resource"].as_string(), "[REDACTED]");
  EXPECT_EQ(put["awsRequestId"].as_string(), "REQ1");
  EXPECT_EQ(json::to_json_text(put["httpStatus"]), "400");
  EXPECT_TRUE(put["errorChain"].is_null());
  EXPECT_TRUE(put["raw"].is_null());
  // The record's own resource comes from the event's context and is masked apart from the one in
  // the error.
  EXPECT_EQ(seen[1].second["resource"].as_string(), "[REDACTED]");
  // A failure that brings no error still closes its call, with the kind "unknown".
  EXPECT_EQ(seen[3].second["error"]["failureKind"].as_string(), "unknown");
}

// An endpoint that echoes the request in its error code: the code, and the
// sentence naming it, show no form of a secret.
TEST_F(WexlActivityTest, AnEchoedErrorCodeIsShownRedacted) {
  // The second secret holds a quote. In the echoed JSON it appears as Quote\"SEC-1 with a
  // backslash, so the escaped form has to be matched as well as the plain one.
  auto run = activity({"RealApiKey-123", "Quote\"SEC-1"});
  run->handle(event(1, AwsCallPhase::running));
  WexlAwsEvent failed = event(1, AwsCallPhase::failed);
  tracing::AwsError error;
  error.service = AwsService::dynamodb;
  error.operation = "PutItem";
  error.aws_error_code = R"(Echo{"apiKey"{"S"RealApiKey-123"},"q"{"S""Quote\"SEC-1"}})";
  error.failure_kind = AwsFailureKind::service;
  failed.error = error;
  run->handle(failed);

  auto seen = records();
  ASSERT_EQ(seen.size(), 2U);
  const json::Value& shown = seen[1].second["error"];
  EXPECT_EQ(shown["awsErrorCode"].as_string(), R"(Echo{"apiKey"{"S"[REDACTED]"},"q"{"S""[REDACTED]"}})");
  // The message is compared with the code already shown, so both must be masked in the same way.
  EXPECT_EQ(shown["message"].as_string(),
            "DynamoDB PutItem did not complete successfully (" + shown["awsErrorCode"].as_string() + ").");
  EXPECT_EQ(shown["userMessage"].as_string(), shown["message"].as_string());
}

// An empty secret is passed over. Longer secrets go first: taking "abc" before "abcdef" would
// leave "[REDACTED]def". S3 paths come last, so a secret bucket name is masked and the key after
// it still is. A path is masked from the slash after the bucket to the end of the text, which is
// why "to here" goes too; without that slash nothing changes.
TEST_F(WexlActivityTest, RedactsSecretsLongestFirstThenS3Paths) {
  const struct {
    std::vector<std::string> secrets;
    std::string input;
    std::string expected;
  } cases[] = {
      {{"", "ab"}, "xaby", "x[REDACTED]y"},
      {{"abc", "abcdef"}, "abcdef-abc", "[REDACTED]-[REDACTED]"},
      {{}, "copy s3://bucket/key/part to here", "copy s3://bucket/[REDACTED]"},
      {{}, "from s3://bucket", "from s3://bucket"},
      {{"bucket"}, "s3://bucket/k", "s3://[REDACTED]/[REDACTED]"},
      {{"Quote\"SEC"}, "echo Quote\\\"SEC and Quote%22SEC", "echo [REDACTED] and [REDACTED]"},
      // The base64 of a request holding the secret (here: "x" then the secret
      // then "!!": the secret starts one byte into a group).
      {{"RealApiKey-123"}, "echo eFJlYWxBcGlLZXktMTIzISE=", "echo eF[REDACTED]ISE="},
  };
  // In the base64 case "eF" stays because F still holds two bits of the leading "x". The 14-byte
  // secret ends on a group boundary, so "ISE=", the two exclamation marks, stays as well.
  for (const auto& c : cases) {
    EXPECT_EQ(activity(c.secrets)->redact(c.input), c.expected) << c.input;
  }
}

// A skipped operation never ran, so it gets a single closing record with duration 0. Its kind is
// passed in directly, as "Drop" is not in the fixture's table.
TEST_F(WexlActivityTest, SkippedOperationsGiveOneSkippedRecordWithoutAStart) {
  auto run = activity();
  run->skipped("Drop", "dynamodb.deleteTable",
               AwsErrorContext{"dynamodb.deleteTable", "default", "us-east-1", "T", AwsService::dynamodb},
               "dependency-failed");
  auto seen = records();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].first, "aws-call-failed");
  EXPECT_EQ(seen[0].second["phase"].as_string(), "skipped");
  EXPECT_EQ(json::to_json_text(seen[0].second["durationMs"]), "0");
  EXPECT_EQ(seen[0].second["requestSummary"]["skipReason"].as_string(), "dependency-failed");
  EXPECT_EQ(seen[0].second["error"]["message"].as_string(), "DynamoDB dynamodb.deleteTable was skipped.");
}

model::Operation operation(model::OperationKind kind, model::value::Map fields) {
  model::Operation out;
  out.kind = kind;
  out.fields = std::move(fields);
  return out;
}

// Each operation takes another path. ByArn gets its region from the ARN, ahead of the default.
// ByName falls back to profile "default" and to the default region, where ${where} becomes
// us-west-1. Ask has a profile that is not a string, which gives no profile rather than "default",
// and it names no resource. Sql shows that a cluster ARN works like a table ARN.
TEST(WexlSkippedContexts, ReadFieldsThenDefaultsResolvedAgainstTheRoots) {
  using model::value::Value;
  model::Document document;
  // The default is an expression, so the region comes out right only if defaults are resolved
  // against the roots.
  document.defaults = {{"region", Value::string("${where}")}};
  document.operations = {
      operation(model::OperationKind::dynamodb_scan,
                {{"name", Value::string("ByArn")},
                 {"tableArn", Value::string("arn:aws:dynamodb:eu-central-1:1:table/T")},
                 {"profileName", Value::string("dev")}}),
      operation(model::OperationKind::dynamodb_get,
                {{"name", Value::string("ByName")}, {"tableName", Value::string("Orders")}}),
      operation(model::OperationKind::athena_query,
                {{"name", Value::string("Ask")}, {"profileName", Value::integer(3)}}),
      operation(model::OperationKind::dsql_query,
                {{"name", Value::string("Sql")},
                 {"clusterArn", Value::string("arn:aws:dsql:ap-south-1:1:cluster/abc")}}),
  };
  const model::expression::Roots roots{{"where", Value::string("us-west-1")}};
  SkippedContexts contexts = skipped_contexts(document, roots);
  ASSERT_EQ(contexts.size(), 4U);
  EXPECT_EQ(contexts["ByArn"], (AwsErrorContext{"dynamodb.scan", "dev", "eu-central-1",
                                                "arn:aws:dynamodb:eu-central-1:1:table/T", AwsService::dynamodb}));
  EXPECT_EQ(contexts["ByName"],
            (AwsErrorContext{"dynamodb.get", "default", "us-west-1", "Orders", AwsService::dynamodb}));
  EXPECT_EQ(contexts["Ask"], (AwsErrorContext{"athena.query", std::nullopt, "us-west-1", std::nullopt,
                                              AwsService::athena}));
  EXPECT_EQ(contexts["Sql"], (AwsErrorContext{"dsql.query", "default", "ap-south-1",
                                              "arn:aws:dsql:ap-south-1:1:cluster/abc", AwsService::dsql}));
}

}  // namespace
}  // namespace corvabel_lib::commands::wexl_activity
