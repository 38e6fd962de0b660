// The fields of DSQL operations, their refusals, and the failure records of
// DSQL operations.

#include <gtest/gtest.h>
#include <platform/json/writer.hpp>

#include "corvabel/wexl/dsql/dsql.hpp"

namespace corvabel::wexl::dsql {
namespace {

using core::wexl::Operation;
using core::wexl::OperationKind;
using core::wexl::value::Value;

// Sets just the kind and the field map and leaves the rest of the Operation at its defaults, so a
// refusal in these tests comes from the kind or from a field given here.
Operation op(OperationKind kind, core::wexl::value::Map fields) {
  Operation operation;
  operation.kind = kind;
  operation.fields = std::move(fields);
  return operation;
}

// The Writer appends compact JSON to the string. Comparing that text, not the parsed value, also
// fixes the order of the keys and tells a null apart from an absent key.
std::string text(const platform::json::Value& json) {
  std::string out;
  platform::json::Writer(out).value(json);
  return out;
}

// Each row pairs one operation with the one refusal read_fields must give. The row with maxRows -1
// and no sql has two problems, and the missing sql is the one reported, so the required field is
// checked first.
TEST(DsqlFields, Refusals) {
  struct Case {
    Operation operation;
    std::string code;
    std::string message;
    // The path of the refused field, which can be longer than the name in the message: a statement
    // without sql says "sql is required" but points at statements[0].sql. It is empty when the
    // kind itself is refused, because then no field is at fault.
    std::optional<std::string> field;
  };
  // Texts are not converted: "2" is no maxRows and "true" is no retryOnConflict. The lower bounds
  // differ by field, since the pollIntervalMs message asks for at least 1 and a value of 0 is
  // refused.
  const std::vector<Case> cases = {
      {op(OperationKind::dynamodb_get, {}), "WEXL_UNSUPPORTED_OPERATION", "dynamodb.get is not an Aurora DSQL operation",
       std::nullopt},
      {op(OperationKind::dsql_query, {{"maxRows", Value::integer(-1)}}), "WEXL_MISSING_FIELD", "sql is required", "sql"},
      {op(OperationKind::dsql_query, {{"sql", Value::integer(1)}}), "WEXL_TYPE_MISMATCH", "sql must be a string", "sql"},
      {op(OperationKind::dsql_query, {{"sql", Value::string("x")}, {"maxRows", Value::string("2")}}),
       "WEXL_TYPE_MISMATCH", "maxRows must be a non-negative integer", "maxRows"},
      {op(OperationKind::dsql_query, {{"sql", Value::string("x")}, {"retryOnConflict", Value::string("true")}}),
       "WEXL_TYPE_MISMATCH", "retryOnConflict must be a boolean", "retryOnConflict"},
      {op(OperationKind::dsql_transaction, {}), "WEXL_MISSING_FIELD", "statements is required", "statements"},
      {op(OperationKind::dsql_transaction, {{"statements", Value::string("x")}}), "WEXL_TYPE_MISMATCH",
       "statements must be an array of maps", "statements"},
      {op(OperationKind::dsql_transaction,
          {{"statements", Value::list({Value::map({{"parameters", Value::list({})}})})}}),
       "WEXL_MISSING_FIELD", "sql is required", "statements[0].sql"},
      {op(OperationKind::dsql_describe_table, {{"schema", Value::integer(1)}}), "WEXL_TYPE_MISMATCH",
       "schema must be a string", "schema"},
      {op(OperationKind::dsql_wait_for_job, {{"jobId", Value::string("j")}, {"pollIntervalMs", Value::integer(0)}}),
       "WEXL_TYPE_MISMATCH", "pollIntervalMs must be an integer of at least 1", "pollIntervalMs"},
  };
  for (const Case& c : cases) {
    auto read = read_fields(c.operation);
    // An ASSERT, because reading the error of a successful result below would not be valid.
    ASSERT_FALSE(read) << c.message;
    EXPECT_EQ(read.error().code, c.code);
    EXPECT_EQ(read.error().message, c.message);
    EXPECT_EQ(read.error().field, c.field) << c.message;
  }
}

// Covers the values a successful read derives: a whole floating number becomes an integer, and
// absent optional fields get their defaults.
TEST(DsqlFields, Reads) {
  auto query = read_fields(op(OperationKind::dsql_query, {{"sql", Value::string("SELECT 1")},
                                                          {"maxRows", Value::floating(2.0)},
                                                          {"parameters", Value::list({})}}));
  ASSERT_TRUE(query);
  const auto& q = std::get<QueryFields>(*query);
  EXPECT_EQ(q.max_rows, 2U);
  // An empty parameter list stays present and empty, so it can be told apart from no parameters
  // field.
  EXPECT_TRUE(q.parameters && q.parameters->empty());
  EXPECT_FALSE(q.retry);
  auto describe = read_fields(op(OperationKind::dsql_describe_table, {{"tableName", Value::string("t")}}));
  ASSERT_TRUE(describe);
  // The operation gave just a tableName, so the schema falls back to "public".
  EXPECT_EQ(std::get<DescribeTableFields>(*describe).schema, "public");
}

// Leaves the hint, the position and the other members at their defaults; the expected JSON below
// prints those two as null.
corvabel::dsql::DbError record(std::string code, std::string message, std::optional<std::string> detail) {
  corvabel::dsql::DbError r;
  r.code = std::move(code);
  r.message = std::move(message);
  r.detail = std::move(detail);
  return r;
}

// The DSQL code is looked for in a fixed order: the record's own code, then a parenthesized group
// in the message, then one in the detail.
TEST(DsqlFailures, CodesAndDetails) {
  using corvabel::dsql::DsqlError;
  EXPECT_EQ(dsql_code(DsqlError::conflict(true, record("OC001", "schema changed", std::nullopt))), "OC001");
  // Both texts hold a group, and the one in the message wins: OC000, not the XX000 of the detail.
  EXPECT_EQ(dsql_code(DsqlError::database(record("XX000", "failed (OC000) x", std::string("(XX000)")))), "OC000");
  EXPECT_EQ(dsql_code(DsqlError::database(record("XX000", "no group here", std::string("see (XX000)")))), "XX000");
  // A lower-case group does not count, and the record's own XX000 is not used as a fallback, so
  // there is no code at all.
  EXPECT_EQ(dsql_code(DsqlError::database(record("XX000", "lower (oc000)", std::nullopt))), std::nullopt);
  // A transport error carries no database record to take a code from.
  EXPECT_EQ(dsql_code(DsqlError::transport("reset")), std::nullopt);

  const DsqlError conflict = DsqlError::conflict(false, record("OC000", "conflict", std::nullopt));
  EXPECT_EQ(text(error_details(&conflict, {.statement_index = 2, .transaction_ended_at = 1, .attempts = 1,
                                           .commit_status = CommitStatus::Unknown})),
            R"({"sqlState":"OC000","dsqlCode":"OC000","detail":null,"hint":null,"position":null,"statementIndex":2,)"
            R"("attempts":1,"commitStatus":"unknown","transactionEndedAt":1})");
  const DsqlError lost = DsqlError::transport("reset");
  // With an empty context, statementIndex and attempts are still written as null, while
  // commitStatus and transactionEndedAt leave no key behind. A reader of the details has to expect
  // both forms.
  EXPECT_EQ(text(error_details(&lost, {})),
            R"({"sqlState":null,"dsqlCode":null,"detail":null,"hint":null,"position":null,"statementIndex":null,)"
            R"("attempts":null})");
}

TEST(DsqlFailures, LedgerRecordAndTermination) {
  const DsqlTarget target{"p", "us-east-1", "arn:aws:dsql:us-east-1:123456789012:cluster/abc", "abc", "123456789012",
                          "admin"};
  // An error raised before any AWS call: it has no AWS error of its own, so the ledger takes the
  // WEXL code as its error code and the failure kind is unknown.
  const ExecutionError missing{"WEXL_MISSING_FIELD", "jobId is required", std::nullopt, std::nullopt};
  const auto ledger = dsql_ledger_error(missing, OperationKind::dsql_wait_for_job, target);
  EXPECT_EQ(ledger.operation, "WaitForJob");
  EXPECT_EQ(ledger.aws_error_code, "WEXL_MISSING_FIELD");
  EXPECT_EQ(ledger.resource, target.cluster_arn);
  EXPECT_EQ(ledger.failure_kind, aws_tracing::AwsFailureKind::unknown);

  const core::wexl::control::Termination cancel{.at = core::wexl::control::TimePoint(std::chrono::seconds(5)),
                                                .reason = core::wexl::control::TerminationReason::cancelled,
                                                .from_operation = true};
  // The termination's reason picks the code and the sentence, and its time becomes the time of
  // failure: 5 seconds on that clock, not the moment of this call.
  const auto failure = terminated(cancel, std::nullopt);
  EXPECT_EQ(failure.error.code, "WEXL_CANCELLED");
  EXPECT_EQ(failure.error.message, "Execution was cancelled.");
  EXPECT_EQ(failure.failed_at, cancel.at);
  // The same conversion that gave unknown above gives cancelled here, so a cancelled run is not
  // recorded as an unexplained failure.
  EXPECT_EQ(dsql_ledger_error(failure.error, OperationKind::dsql_query, target).failure_kind,
            aws_tracing::AwsFailureKind::cancelled);
}

TEST(DsqlFailures, JobFailureCarriesTheJobAsDetails) {
  const DsqlTarget target{"p",   "us-east-1",    "arn:aws:dsql:us-east-1:123456789012:cluster/abc",
                          "abc", "123456789012", "admin"};
  struct Case {
    corvabel::dsql::wexl::JobWaitResult result;
    std::string sentence;
    std::string details;
  };
  // The elapsed time is cut to whole milliseconds, not rounded: 999,999 ns gives 0. Without
  // details the sentence ends in a full stop instead of a colon and text, and a state other than
  // failed is quoted by name.
  const std::vector<Case> cases = {
      {{"j2", "failed", "app.idx", "boom", std::chrono::milliseconds(1500), std::nullopt},
       "The job j2 failed: boom",
       R"({"jobId":"j2","jobState":"failed","objectName":"app.idx","details":"boom","elapsedMs":1500})"},
      {{"j2", "failed", std::nullopt, std::nullopt, std::chrono::nanoseconds(999'999), std::nullopt},
       "The job j2 failed.",
       R"({"jobId":"j2","jobState":"failed","objectName":null,"details":null,"elapsedMs":0})"},
      {{"j3", "paused", std::nullopt, std::nullopt, std::chrono::seconds(2), std::nullopt},
       "The job j3 ended in the unrecognized state \"paused\".",
       R"({"jobId":"j3","jobState":"paused","objectName":null,"details":null,"elapsedMs":2000})"},
  };
  for (const Case& c : cases) {
    const ExecutionError error = job_failure(c.result, "WaitForJob", target);
    EXPECT_EQ(error.code, "WEXL_AWS");
    // Searched for inside the message, because the message may hold more than this sentence.
    EXPECT_NE(error.message.find(c.sentence), std::string::npos) << error.message;
    ASSERT_TRUE(error.aws_error);
    // The error and its AWS part must tell the user the same thing, whichever of the two is shown.
    EXPECT_EQ(error.message, error.aws_error->user_message);
    EXPECT_EQ(error.aws_error->operation, "WaitForJob");
    EXPECT_EQ(error.aws_error->resource, target.cluster_arn);
    EXPECT_EQ(error.aws_error->failure_kind, aws_tracing::AwsFailureKind::service);
    EXPECT_EQ(error.aws_error->retryable, false);
    ASSERT_TRUE(error.details);
    EXPECT_EQ(text(*error.details), c.details);
  }
}

}  // namespace
}  // namespace corvabel::wexl::dsql
