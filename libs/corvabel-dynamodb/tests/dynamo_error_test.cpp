/*
 * Checks how AWS call failures, ready-made error records and plain messages become an
 * ErrorResponse, and how that response is shown as JSON or display text. Failures are built in
 * memory, so no request is sent. The later tests take such a response, apply a second context to
 * it and check that the operation, profile and user message follow the new context while the facts
 * of the failure stay. Several expectations are exact strings, so a change in key order,
 * punctuation or wording shows up here.
 */
#include "corvabel/dynamodb/dynamo_error.hpp"

#include <gtest/gtest.h>

#include <platform/aws/call_failure.hpp>
#include <platform/aws/service_error.hpp>
#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>

#include <corvabel/aws_tracing/user_messages.hpp>

#include "corvabel/dynamodb/request_summary.hpp"

namespace corvabel::dynamodb {
namespace {
namespace json = platform::json;
using aws_tracing::AwsError;
using aws_tracing::AwsErrorContext;
using aws_tracing::AwsFailureKind;
using aws_tracing::AwsService;
namespace aws = platform::aws;

// The arguments are operation, profile, region and resource, in that order; the user message
// expected in WithContext shows where they end up.
const AwsErrorContext kScanOrders =
    aws_error_context("Scan", "dev", "eu-west-1", "arn:aws:dynamodb:eu-west-1:1:table/Orders");

// Status 400 and request id "R1" sit in the raw HTTP response, not in the ServiceError, so a test
// that finds them in an ErrorResponse proves they were read from there. Code and message are
// optional, to allow an error that carries neither.
aws::CallFailure service_failure(std::optional<std::string> code, std::optional<std::string> message) {
  aws::HttpResponse raw;
  raw.status = 400;
  raw.headers.set("x-amzn-RequestId", "R1");
  aws::ServiceError error;
  error.service = "dynamodb";
  error.operation = "Scan";
  error.code = std::move(code);
  error.message = std::move(message);
  return aws::CallFailure::service_error(std::move(raw), std::move(error));
}

// A service error read under the Scan context: the facts a later context
// must not touch.
ErrorResponse not_found_response() {
  return ErrorResponse::from_sdk_error_with_context(
      service_failure("ResourceNotFoundException", "Requested resource not found"), kScanOrders);
}

TEST(DynamoErrorTest, MessageOnlyResponseJson) {
  // The text comparison fixes the key order and shows that empty optionals are written as null,
  // while "awsError" and "error_chain" are left out when there is nothing to put in them.
  EXPECT_EQ(json::to_json_text(ErrorResponse::from_msg("Failed to get database state")),
            R"({"error_type":"GeneralError","message":"Failed to get database state","request_id":null,)"
            R"("status_code":null,"aws_error_type":null,"details":null,"metadata":{}})");
  EXPECT_EQ(ErrorResponse::from_msg("").message, "");
}

TEST(DynamoErrorTest, FromAwsErrorTakesCodeOrFailureKind) {
  AwsError not_found;
  not_found.message = "Requested resource not found";
  not_found.user_message = "DynamoDB Scan failed: the table does not exist.";
  not_found.service = AwsService::dynamodb;
  not_found.operation = "Scan";
  not_found.aws_error_code = "ResourceNotFoundException";
  not_found.aws_request_id = "R";
  not_found.http_status = 400;
  not_found.failure_kind = AwsFailureKind::service;
  not_found.error_chain = std::vector<std::string>{"service error", "ResourceNotFoundException"};
  const ErrorResponse r = ErrorResponse::from_aws_error(not_found);
  // The code serves as both error_type and aws_error_type, and code and request id appear again
  // under aws_metadata. The record itself is embedded as "awsError", so its JSON is spliced in
  // below instead of being spelled out here.
  std::string expected = R"({"error_type":"ResourceNotFoundException","message":"Requested resource not found",)"
                         R"("request_id":"R","status_code":400,"aws_error_type":"ResourceNotFoundException",)"
                         R"("details":null,"metadata":{"service":"DynamoDB","operation":"Scan","aws_metadata":)"
                         R"({"error_code":"ResourceNotFoundException","request_id":"R"}},"awsError":)";
  expected += json::to_json_text(not_found) + R"(,"error_chain":["service error","ResourceNotFoundException"]})";
  EXPECT_EQ(json::to_json_text(r), expected);
  // The IPC form must hold the same data as the JSON text, so both are checked against one
  // expected string.
  EXPECT_EQ(r.to_ipc_error(), *json::parse(expected));

  // Without a service code the error_type comes from the failure kind. A new kind needs its own
  // row here to be covered.
  const std::pair<AwsFailureKind, const char*> kinds[] = {
      {AwsFailureKind::timeout, "TimeoutError"},
      {AwsFailureKind::dispatch, "DispatchFailure"},
      {AwsFailureKind::construction, "ConstructionFailure"},
      {AwsFailureKind::credentials, "CredentialsFailure"},
      {AwsFailureKind::tls, "TlsFailure"},
      {AwsFailureKind::unknown, "UnknownError"},
  };
  for (const auto& [kind, type] : kinds) {
    AwsError e;
    e.message = "m";
    e.failure_kind = kind;
    e.raw = "raw text";
    const ErrorResponse without_code = ErrorResponse::from_aws_error(e);
    EXPECT_EQ(without_code.error_type, type);
    EXPECT_EQ(without_code.aws_error_type, std::nullopt);
    // The raw text of the record becomes details; the record in the first half had none, hence its
    // null.
    EXPECT_EQ(without_code.details, std::optional<std::string>("raw text"));
    // This record sets neither service nor operation, so the metadata shows the defaults, "AWS"
    // and an empty name.
    EXPECT_EQ(without_code.metadata, (ErrorMetadata{"AWS", "", {}}));
    EXPECT_TRUE(without_code.error_chain.empty());
  }
}

TEST(DynamoErrorTest, DisplayText) {
  ErrorResponse r = ErrorResponse::from_msg("M");
  r.aws_error_type = "C";
  r.request_id = "R";
  r.error_chain = {"first", "second"};
  // Code, request id and chain are separate optional parts. The steps below remove them and check
  // that no brackets, label or stray line break stay behind.
  EXPECT_EQ(r.display(), "M (AWS Error: C) [Request ID: R]\nError Chain:\n  - first\n  - second");
  r.aws_error_type.reset();
  r.request_id.reset();
  EXPECT_EQ(r.display(), "M\nError Chain:\n  - first\n  - second");
  r.error_chain.clear();
  EXPECT_EQ(r.display(), "M");
}

TEST(DynamoErrorTest, DynamoErrorDisplayAndChain) {
  const auto inner = std::make_shared<platform::aws::GenericError>("disk full");
  EXPECT_EQ(DynamoError("Failed to emit log").display_text(), "Failed to emit log");
  EXPECT_EQ(DynamoError("Failed to emit log", inner).display_text(), "Failed to emit log: disk full");

  // Three levels are nested here: the call failure, a DynamoError as its cause, and the generic
  // error inside that. build_error_chain must walk them from the outside in.
  const auto cause = std::make_shared<DynamoError>("Failed to convert key value: x", inner);
  const auto failure = platform::aws::CallFailure::construction("dynamodb", "UpdateItem", cause);
  const auto chain = build_error_chain(failure);
  ASSERT_EQ(chain.size(), 3U);
  EXPECT_EQ(chain[0], failure.debug_text());
  // A DynamoError appears in the chain in its debug form, with the source as a field, whereas the
  // generic error below it appears as its bare message. "disk full" therefore turns up in both
  // entries.
  EXPECT_EQ(chain[1],
            R"(DynamoError { message: "Failed to convert key value: x", source: Some("disk full"), aws_error: None })");
  EXPECT_EQ(chain[2], "disk full");
}

TEST(DynamoErrorTest, FromSdkErrorByFailureCase) {
  // One row for each way a call can fail, with the fields expected from it. Just the service error
  // got an HTTP response, so the other rows expect no code, request id or status.
  struct Case {
    aws::CallFailure failure;
    const char* error_type;
    std::optional<std::string> code;
    std::optional<std::string> request_id;
    std::optional<std::uint16_t> status;
  };
  const Case cases[] = {
      {service_failure("ResourceNotFoundException", "Requested resource not found"), "ResourceNotFoundException",
       "ResourceNotFoundException", "R1", 400},
      {aws::CallFailure::timeout("dynamodb", "Scan"), "TimeoutError", std::nullopt, std::nullopt, std::nullopt},
      {aws::CallFailure::dispatch("dynamodb", "Scan", aws::ConnectorErrorKind::io, "connection refused"),
       "DispatchFailure", std::nullopt, std::nullopt, std::nullopt},
      {aws::CallFailure::construction("dynamodb", "Scan", std::make_shared<DynamoError>("Failed to convert")),
       "ConstructionFailure", std::nullopt, std::nullopt, std::nullopt},
      {aws::CallFailure::cancelled("dynamodb", "Scan"), "Cancelled", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const ErrorResponse r = ErrorResponse::from_sdk_error_with_context(c.failure, kScanOrders);
    // Names the row in the output when a check in this loop fails.
    SCOPED_TRACE(c.error_type);
    EXPECT_EQ(r.error_type, c.error_type);
    EXPECT_EQ(r.aws_error_type, c.code);
    EXPECT_EQ(r.request_id, c.request_id);
    EXPECT_EQ(r.status_code, c.status);
    EXPECT_EQ(r.metadata.service, std::optional<std::string>("DynamoDB"));
    EXPECT_EQ(r.metadata.operation, std::optional<std::string>("Scan"));
    // The two entries are the error code and the request id; without a service error the map stays
    // empty.
    EXPECT_EQ(r.metadata.aws_metadata.size(), c.code ? 2U : 0U);
    // Fatal on purpose, since the next lines dereference the record.
    ASSERT_TRUE(r.aws_error.has_value());
    EXPECT_EQ(r.aws_error->resource, kScanOrders.resource);
    EXPECT_EQ(r.message, r.aws_error->message);
    EXPECT_FALSE(r.error_chain.empty());
  }

  // Without a context of its own the failure is named "Unknown" of "AWS".
  const ErrorResponse plain = ErrorResponse::from_sdk_error(aws::CallFailure::timeout("dynamodb", "Scan"));
  // The failure was built for "dynamodb" and "Scan", yet neither name reaches the metadata: it is
  // filled from the context, not from the failure.
  EXPECT_EQ(plain.metadata, (ErrorMetadata{"AWS", "Unknown", {}}));
  EXPECT_EQ(plain.aws_error->operation, "Unknown");
}

TEST(DynamoErrorTest, FromSdkErrorKeepsTheRecordChainOrBuildsOne) {
  const ErrorResponse with_record_chain = not_found_response();
  ASSERT_TRUE(with_record_chain.aws_error->error_chain.has_value());
  // When the record has a chain, the response copies it rather than building a second one that
  // could differ.
  EXPECT_EQ(with_record_chain.error_chain, *with_record_chain.aws_error->error_chain);

  // A service error with neither code nor message leaves the record without
  // a chain; the failure's own chain stands in.
  const aws::CallFailure bare = service_failure(std::nullopt, std::nullopt);
  const ErrorResponse without = ErrorResponse::from_sdk_error_with_context(bare, kScanOrders);
  EXPECT_EQ(without.aws_error->error_chain, std::nullopt);
  EXPECT_EQ(without.error_chain, build_error_chain(bare));
}

TEST(DynamoErrorTest, WithContext) {
  const AwsErrorContext query_other = aws_error_context("Query", "prod", "us-east-2", "arn:other");

  // A bare message gains a record of kind unknown from the context.
  ErrorResponse bare = ErrorResponse::from_msg("Invalid scan pagination cursor: bad");
  bare.details = "raw text";
  // with_context is called on a copy, so that bare keeps its values for the comparisons below.
  const ErrorResponse with_record = ErrorResponse(bare).with_context(query_other);
  EXPECT_EQ(with_record.error_type, "GeneralError");
  EXPECT_EQ(with_record.message, bare.message);
  // The message had no service or operation before; both now come from the context, while
  // error_type stays "GeneralError".
  EXPECT_EQ(with_record.metadata, (ErrorMetadata{"DynamoDB", "Query", {}}));
  ASSERT_TRUE(with_record.aws_error.has_value());
  EXPECT_EQ(with_record.aws_error->failure_kind, AwsFailureKind::unknown);
  EXPECT_EQ(with_record.aws_error->message, "Invalid scan pagination cursor: bad");
  // The details of the response become the raw text of the new record, the reverse of what
  // from_aws_error does.
  EXPECT_EQ(with_record.aws_error->raw, std::optional<std::string>("raw text"));
  EXPECT_EQ(with_record.aws_error->user_message,
            "DynamoDB Query failed (resource arn:other, profile prod, region us-east-2): "
            "Invalid scan pagination cursor: bad");
  EXPECT_EQ(with_record.request_id, std::nullopt);

  // A record already there is moved to the new context; the facts stay.
  const ErrorResponse before = not_found_response();
  const ErrorResponse after = ErrorResponse(before).with_context(query_other);
  // Starting from the old response and changing two fields makes the whole-object comparison prove
  // that code, request id, status, message and chain were left alone.
  ErrorResponse expected = before;
  expected.metadata.operation = "Query";
  expected.aws_error = aws_tracing::apply_error_context(query_other, *before.aws_error);
  EXPECT_EQ(after, expected);
  EXPECT_EQ(after.aws_error->profile, std::optional<std::string>("prod"));
  // The user message names the operation and resource, so it has to be rewritten along with the
  // context.
  EXPECT_NE(after.aws_error->user_message, before.aws_error->user_message);
}

TEST(DynamoErrorTest, AwsErrorFromErrorResponse) {
  const AwsErrorContext query_other = aws_error_context("Query", "prod", "us-east-2", "arn:other");
  const ErrorResponse with_record = not_found_response();
  // With a record present, the function returns that record moved to the new context, and the
  // failure keeps its original kind and code.
  EXPECT_EQ(aws_error_from_error_response(with_record, query_other),
            aws_tracing::apply_error_context(query_other, *with_record.aws_error));

  ErrorResponse bare = ErrorResponse::from_msg("Missing partition key 'pk' in scan results");
  // The chain is set so that display() differs from the message; otherwise the check on raw could
  // not tell which of the two was used.
  bare.error_chain = {"inner"};
  const aws_tracing::AwsError made = aws_error_from_error_response(bare, query_other);
  // With no record to start from, one of kind unknown is made: the message stays short and the
  // full display text, chain included, goes into raw.
  EXPECT_EQ(made, aws_tracing::unknown_error(query_other, bare.message, bare.display()));
  EXPECT_EQ(made.failure_kind, AwsFailureKind::unknown);
  EXPECT_EQ(made.raw,
            std::optional<std::string>("Missing partition key 'pk' in scan results\nError Chain:\n  - inner"));
}

}  // namespace
}  // namespace corvabel::dynamodb
