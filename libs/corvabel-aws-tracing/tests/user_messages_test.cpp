/*
 * Checks the exact wording of AWS error texts, for users and for technical details. The tests go
 * from the small builders, service_error_message, service_user_message,
 * nested_service_user_message and failure_kind_user_message, up to apply_error_context, which
 * picks among such wordings when an existing AwsError is attached to another call. Whole sentences
 * are compared, so punctuation, clause order and the treatment of blank input are all part of what
 * is fixed here.
 */
#include "corvabel/aws_tracing/user_messages.hpp"

#include <gtest/gtest.h>

namespace corvabel::aws_tracing {
namespace {

// Leaves resource, profile and region unset; a test adds the ones it needs through the with_
// calls, and each one added shows up in the parenthesis of the message.
AwsErrorContext context(AwsService service, std::string_view operation) {
  AwsErrorContext c;
  c.service = service;
  c.operation = std::string(operation);
  return c;
}

using Opt = std::optional<std::string_view>;

TEST(UserMessagesTest, TechnicalMessage) {
  struct Case {
    Opt code, message;
    std::string_view expected;
  };
  // The AWS message is trimmed first, and one that is blank after that counts as absent. The bytes
  // C2 A0 are a no-break space in UTF-8, so trimming has to cover more than ASCII blanks. Without
  // a usable message the operation is named, together with the code if there is one.
  const Case cases[] = {
      {"AccessDeniedException", "  not allowed \t", "AccessDeniedException: not allowed"},
      {"AccessDeniedException", "   ", "Scan failed with AccessDeniedException"},
      {"AccessDeniedException", std::nullopt, "Scan failed with AccessDeniedException"},
      {std::nullopt, " Rate exceeded ", "Rate exceeded"},
      {std::nullopt, "\xC2\xA0", "Scan failed with an AWS service error"},
      {std::nullopt, std::nullopt, "Scan failed with an AWS service error"},
  };
  for (const Case& c : cases) EXPECT_EQ(service_error_message(c.code, c.message, "Scan"), c.expected);
}

TEST(UserMessagesTest, ServiceMessageByCodeWithClauses) {
  const AwsErrorContext scan_orders = context(AwsService::dynamodb, "Scan").with_resource("Orders");
  const AwsErrorContext scan = context(AwsService::dynamodb, "Scan");
  struct Case {
    AwsErrorContext ctx;
    Opt code, message, request_id;
    std::string_view expected;
  };
  // A known code selects a base sentence, then come the AWS message and the request id, each only
  // if present. Full stops at the end of the AWS message are dropped before one is added, so "too
  // fast..." ends as "too fast." and not with four dots. Different codes can share a sentence, as
  // ThrottlingException and ProvisionedThroughputExceededException do. The SSO sentences do not
  // name the operation, CreateToken.
  const Case cases[] = {
      {scan_orders, "ThrottlingException", "Rate exceeded", "R1",
       "DynamoDB throttled Scan (resource Orders). Wait briefly and retry. AWS message: Rate exceeded. AWS request "
       "id: R1."},
      {scan, "ProvisionedThroughputExceededException", "too fast...", std::nullopt,
       "DynamoDB throttled Scan. Wait briefly and retry. AWS message: too fast."},
      {scan, "InternalServerError", std::nullopt, std::nullopt,
       "DynamoDB had a server-side error while running Scan. Retry the operation."},
      {scan, "AccessDenied", std::nullopt, std::nullopt, "DynamoDB denied access for Scan."},
      {context(AwsService::sts, "GetCallerIdentity").with_profile("dev"), "ExpiredToken", std::nullopt, std::nullopt,
       "AWS credentials expired while running STS GetCallerIdentity (profile dev). Re-authenticate the profile and "
       "retry."},
      {scan, "UnrecognizedClientException", std::nullopt, std::nullopt,
       "AWS rejected the credentials for DynamoDB Scan. Check the selected profile and retry."},
      {scan, "InvalidSignatureException", std::nullopt, std::nullopt,
       "AWS request signing failed for DynamoDB Scan. Check credentials, region, and system clock."},
      {scan_orders, "ResourceNotFoundException", "Requested resource not found", std::nullopt,
       "DynamoDB could not find the requested resource while running Scan (resource Orders). AWS message: Requested "
       "resource not found."},
      {scan, "ValidationException", std::nullopt, std::nullopt, "DynamoDB rejected the Scan request as invalid."},
      {context(AwsService::dynamodb, "PutItem"), "ConditionalCheckFailedException", std::nullopt, std::nullopt,
       "DynamoDB PutItem did not apply because the condition check failed."},
      {context(AwsService::sso_oidc, "CreateToken"), "InvalidGrantException", "grant gone", "R9",
       "AWS SSO rejected the device authorization. Start the SSO login again. AWS message: grant gone. AWS request "
       "id: R9."},
      {context(AwsService::sso_oidc, "CreateToken"), "AuthorizationPendingException", std::nullopt, std::nullopt,
       "AWS SSO authorization is still pending. Complete the browser login and retry."},
      // A code in no list carries its message in the base text: no second clause.
      {scan, "Weird", "odd things", std::nullopt, "DynamoDB Scan failed: Weird: odd things."},
      {scan, "Weird", std::nullopt, std::nullopt, "DynamoDB Scan failed: Scan failed with Weird."},
      // Codes are compared exactly.
      {scan, "throttlingexception", std::nullopt, std::nullopt,
       "DynamoDB Scan failed: Scan failed with throttlingexception."},
      {scan, std::nullopt, std::nullopt, std::nullopt, "DynamoDB Scan failed: Scan failed with an AWS service error."},
      {scan, std::nullopt, "  disk full ", "R3", "DynamoDB Scan failed: disk full. AWS request id: R3."},
  };
  // The expected text is printed on failure because many cases share the same context and would be
  // hard to tell apart.
  for (const Case& c : cases)
    EXPECT_EQ(service_user_message(c.ctx, c.code, c.message, c.request_id), c.expected) << c.expected;
}

TEST(UserMessagesTest, NestedCallMessage) {
  // Two calls are involved: the one the user asked for, which supplies the first sentence and the
  // parenthesis, and the one made to resolve credentials, which supplies code, message, status and
  // request id. The full stop in "not authorized." is not doubled.
  const AwsErrorContext scan_dev = context(AwsService::dynamodb, "Scan").with_profile("dev");
  EXPECT_EQ(nested_service_user_message(scan_dev, AwsService::sts, "AssumeRole", "AccessDenied", "not authorized.", 403,
                                        "R2"),
            "DynamoDB Scan failed while resolving AWS credentials (profile dev). AWS STS AssumeRole returned "
            "AccessDenied: not authorized. HTTP status: 403. AWS request id: R2.");
  // "AWS Sign-In" loses its leading "AWS "; without code and message the nested operation is named.
  EXPECT_EQ(nested_service_user_message(context(AwsService::sts, "GetCallerIdentity"), AwsService::sign_in,
                                        "CreateOAuth2Token", std::nullopt, std::nullopt, std::nullopt, std::nullopt),
            "STS GetCallerIdentity failed while resolving AWS credentials. AWS Sign-In CreateOAuth2Token returned "
            "CreateOAuth2Token failed with an AWS service error.");
  // The unknown service is itself displayed as "AWS", and the sentence puts "AWS " before it,
  // hence "AWS AWS X". This fixes the present output for a service without a name of its own.
  EXPECT_EQ(
      nested_service_user_message(scan_dev, AwsService::unknown, "X", "E", std::nullopt, std::nullopt, std::nullopt),
      "DynamoDB Scan failed while resolving AWS credentials (profile dev). AWS AWS X returned X failed with E.");
}

TEST(UserMessagesTest, MessageByFailureKind) {
  const AwsErrorContext c = context(AwsService::athena, "GetQueryResults").with_region("eu-west-1");
  // The built text is for a failure just extracted, the reworded one for an error moved to another
  // call. An empty reworded means that both forms give the same text, which holds for every kind
  // but dispatch.
  struct Case {
    AwsFailureKind kind;
    std::string_view built, reworded;
  };
  // T stands for the technical text. Timeout, response, construction and cancelled leave it out;
  // credentials, config, tls, skipped and unknown put it after the colon as it is, with no full
  // stop added. Dispatch shows T only in the built form and does end it with a full stop.
  const Case cases[] = {
      {AwsFailureKind::timeout, "Athena GetQueryResults timed out (region eu-west-1).", ""},
      {AwsFailureKind::dispatch, "Athena GetQueryResults could not reach AWS (region eu-west-1): T.",
       "Athena GetQueryResults could not reach AWS (region eu-west-1)."},
      {AwsFailureKind::response,
       "Athena GetQueryResults received a response that could not be read (region eu-west-1).", ""},
      {AwsFailureKind::construction, "Athena GetQueryResults could not be built locally (region eu-west-1).", ""},
      {AwsFailureKind::credentials, "Athena GetQueryResults could not load usable credentials (region eu-west-1): T",
       ""},
      {AwsFailureKind::config,
       "Athena GetQueryResults could not use the selected AWS configuration (region eu-west-1): T", ""},
      {AwsFailureKind::tls,
       "Athena GetQueryResults could not establish a verified TLS connection (region eu-west-1): T", ""},
      {AwsFailureKind::cancelled, "Athena GetQueryResults was cancelled (region eu-west-1).", ""},
      {AwsFailureKind::skipped, "Athena GetQueryResults was skipped (region eu-west-1): T", ""},
      {AwsFailureKind::unknown, "Athena GetQueryResults failed (region eu-west-1): T", ""},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(failure_kind_user_message(c, k.kind, "T", KindMessageForm::from_extraction), k.built);
    const std::string_view reworded = k.reworded.empty() ? k.built : k.reworded;
    EXPECT_EQ(failure_kind_user_message(c, k.kind, "T", KindMessageForm::reworded), reworded);
  }
}

// A complete service error from an earlier Query call. The user_message "old" matches no real
// wording, so a test notices if it is carried over and not rebuilt.
AwsError throttled_error() {
  AwsError e;
  e.message = "ThrottlingException: Rate exceeded";
  e.user_message = "old";
  e.service = AwsService::dynamodb;
  e.operation = "Query";
  e.profile = "dev";
  e.region = "us-east-1";
  e.aws_error_code = "ThrottlingException";
  e.aws_request_id = "R1";
  e.failure_kind = AwsFailureKind::service;
  e.retryable = true;
  e.error_chain = std::vector<std::string>{"ThrottlingException: Rate exceeded"};
  return e;
}

TEST(UserMessagesTest, ApplyErrorContextRewordsForTheNewCall) {
  const AwsErrorContext scan_orders = context(AwsService::dynamodb, "Scan").with_resource("Orders");
  const AwsError before = throttled_error();
  // The sentence is rebuilt from the stored code, message and request id. The AWS message must
  // come out as "Rate exceeded", without the code that the stored message has in front of it.
  const AwsError after = apply_error_context(scan_orders, before);
  EXPECT_EQ(
      after.user_message,
      "DynamoDB throttled Scan (resource Orders). Wait briefly and retry. AWS message: Rate exceeded. AWS request "
      "id: R1.");
  EXPECT_EQ(after.operation, "Scan");
  EXPECT_EQ(after.resource, "Orders");
  // Call fields are replaced, not merged: dev and us-east-1 are dropped although the new context
  // says nothing about them. A caller that wants to keep them has to put them in the context.
  EXPECT_EQ(after.profile, std::nullopt);  // the new context has none
  EXPECT_EQ(after.region, std::nullopt);
  // Everything else stays.
  AwsError expected = before;
  expected.user_message = after.user_message;
  expected.operation = "Scan";
  expected.profile.reset();
  expected.region.reset();
  expected.resource = "Orders";
  EXPECT_EQ(after, expected);
}

TEST(UserMessagesTest, ApplyErrorContextByKindAndNested) {
  // With no code and no source call, the kind picks the sentence in its reworded form. That is why
  // "Network connection failed" does not appear in the expected text.
  AwsError dispatch;
  dispatch.message = "Network connection failed";
  dispatch.failure_kind = AwsFailureKind::dispatch;
  EXPECT_EQ(apply_error_context(context(AwsService::dynamodb, "Scan"), dispatch).user_message,
            "DynamoDB Scan could not reach AWS.");

  AwsError nested;
  nested.message = "AccessDenied: not authorized";
  nested.aws_error_code = "AccessDenied";
  // The source service and operation mark the error as coming from a nested call, so the nested
  // sentence is used with Query as the outer call. The stored message already starts with the
  // code, yet the code must appear only once in the result.
  nested.source_service = AwsService::sts;
  nested.source_operation = "AssumeRole";
  nested.http_status = 403;
  nested.failure_kind = AwsFailureKind::credentials;
  EXPECT_EQ(apply_error_context(context(AwsService::dynamodb, "Query").with_profile("dev"), nested).user_message,
            "DynamoDB Query failed while resolving AWS credentials (profile dev). AWS STS AssumeRole returned "
            "AccessDenied: not authorized. HTTP status: 403.");

  // A service error without code: its message is the detail.
  AwsError plain;
  // The detail is trimmed and given a full stop, as in the case without a code in
  // ServiceMessageByCodeWithClauses.
  plain.message = "  table is busy ";
  plain.failure_kind = AwsFailureKind::service;
  EXPECT_EQ(apply_error_context(context(AwsService::dynamodb, "Query"), plain).user_message,
            "DynamoDB Query failed: table is busy.");
}

}  // namespace
}  // namespace corvabel::aws_tracing
