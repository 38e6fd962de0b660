#include "corvabel/dynamodb/dynamo_error.hpp"

#include <gtest/gtest.h>

#include <platform/aws/call_failure.hpp>
#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>

namespace corvabel::dynamodb {
namespace {
namespace json = platform::json;
using aws_tracing::AwsError;
using aws_tracing::AwsFailureKind;
using aws_tracing::AwsService;

TEST(DynamoErrorTest, MessageOnlyResponseJson) {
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
  std::string expected = R"({"error_type":"ResourceNotFoundException","message":"Requested resource not found",)"
                         R"("request_id":"R","status_code":400,"aws_error_type":"ResourceNotFoundException",)"
                         R"("details":null,"metadata":{"service":"DynamoDB","operation":"Scan","aws_metadata":)"
                         R"({"error_code":"ResourceNotFoundException","request_id":"R"}},"awsError":)";
  expected += json::to_json_text(not_found) + R"(,"error_chain":["service error","ResourceNotFoundException"]})";
  EXPECT_EQ(json::to_json_text(r), expected);
  EXPECT_EQ(r.to_ipc_error(), *json::parse(expected));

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
    EXPECT_EQ(without_code.details, std::optional<std::string>("raw text"));
    EXPECT_EQ(without_code.metadata, (ErrorMetadata{"AWS", "", {}}));
    EXPECT_TRUE(without_code.error_chain.empty());
  }
}

TEST(DynamoErrorTest, DisplayText) {
  ErrorResponse r = ErrorResponse::from_msg("M");
  r.aws_error_type = "C";
  r.request_id = "R";
  r.error_chain = {"first", "second"};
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

  const auto cause = std::make_shared<DynamoError>("Failed to convert key value: x", inner);
  const auto failure = platform::aws::CallFailure::construction("dynamodb", "UpdateItem", cause);
  const auto chain = build_error_chain(failure);
  ASSERT_EQ(chain.size(), 3U);
  EXPECT_EQ(chain[0], failure.debug_text());
  EXPECT_EQ(chain[1],
            R"(DynamoError { message: "Failed to convert key value: x", source: Some("disk full"), aws_error: None })");
  EXPECT_EQ(chain[2], "disk full");
}

}  // namespace
}  // namespace corvabel::dynamodb
