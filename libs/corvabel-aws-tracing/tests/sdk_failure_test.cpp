/*
 * Checks how a failed AWS SDK call becomes plain facts and then a complete AwsError. Each test
 * builds a CallFailure by hand and passes it either to extract_aws_failure, which gives kind,
 * message, retryability, status and request id, or to map_aws_sdk_error, which adds the caller's
 * AwsErrorContext and the wording shown to the user. Credential failures get extra cases, because
 * their wording depends on the provider's text and has to survive apply_error_context. No network
 * is involved and the tests share no state.
 */
#include "corvabel/aws_tracing/sdk_failure.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <platform/aws/provider_error.hpp>
#include <platform/aws/service_error.hpp>

#include "corvabel/aws_tracing/user_messages.hpp"

namespace corvabel::aws_tracing {
namespace {

namespace aws = platform::aws;

aws::HttpResponse response(std::uint16_t status, std::vector<std::pair<std::string, std::string>> headers = {}) {
  aws::HttpResponse r;
  r.status = status;
  for (const auto& [name, value] : headers) r.headers.add(name, value);
  return r;
}

// The service is fixed to dynamodb, so a test for another service overwrites it afterwards. Code
// and message are optional because an absent one is a case of its own.
aws::ServiceError typed(std::string operation, std::optional<std::string> code, std::optional<std::string> message) {
  aws::ServiceError e;
  e.service = "dynamodb";
  e.operation = std::move(operation);
  e.code = std::move(code);
  e.message = std::move(message);
  return e;
}

// Covers the failures that carry no parsed service error, which is why error code and request id
// are expected empty for each case. Retryable has three states: true, false, and nullopt when the
// facts don't settle it.
TEST(SdkFailureTest, StartingFactsByCase) {
  struct Case {
    aws::CallFailure failure;
    AwsFailureKind kind;
    std::optional<std::string> message;
    std::optional<bool> retryable;
    std::optional<std::uint16_t> status;
  };
  const auto dispatch = [](aws::ConnectorErrorKind kind) {
    // The connector's own text is passed in so that the table can show it is not used: the
    // expected message depends on the connector error kind alone.
    return aws::CallFailure::dispatch("dynamodb", "Scan", kind, "low-level words");
  };
  const auto unreadable = [](std::uint16_t status) {
    return aws::CallFailure::response("dynamodb", "Scan", response(status));
  };
  // For an unreadable response the status decides retryable: 429 gives true, 404 gives false,
  // while 501 and 200 leave it open. The status itself is kept in all four. The other failures
  // have no response, so their status is nullopt.
  const Case cases[] = {
      {aws::CallFailure::construction("dynamodb", "Scan", nullptr), AwsFailureKind::construction,
       "Could not build AWS request", false, std::nullopt},
      {aws::CallFailure::timeout("dynamodb", "Scan"), AwsFailureKind::timeout, "Request timed out", true, std::nullopt},
      {dispatch(aws::ConnectorErrorKind::timeout), AwsFailureKind::dispatch, "Network request timed out", true,
       std::nullopt},
      {dispatch(aws::ConnectorErrorKind::io), AwsFailureKind::dispatch, "Network connection failed", true,
       std::nullopt},
      {dispatch(aws::ConnectorErrorKind::user), AwsFailureKind::dispatch, "Request dispatch failed", true,
       std::nullopt},
      {dispatch(aws::ConnectorErrorKind::other), AwsFailureKind::dispatch, "Network dispatch failed", true,
       std::nullopt},
      {unreadable(429), AwsFailureKind::response, "AWS returned an unreadable response", true, 429},
      {unreadable(404), AwsFailureKind::response, "AWS returned an unreadable response", false, 404},
      {unreadable(501), AwsFailureKind::response, "AWS returned an unreadable response", std::nullopt, 501},
      {unreadable(200), AwsFailureKind::response, "AWS returned an unreadable response", std::nullopt, 200},
      {aws::CallFailure::cancelled("dynamodb", "Scan"), AwsFailureKind::cancelled, "Request cancelled", false,
       std::nullopt},
  };
  for (const Case& c : cases) {
    const AwsFailureExtraction e = extract_aws_failure(c.failure);
    // The initial and the final kind agree here since none of these failures has a credentials
    // cause. The construction case has a null cause and so stays a construction failure;
    // MissingCredentialsAreACredentialsFailure shows the kind changing.
    EXPECT_EQ(e.initial_kind, c.kind) << c.failure.debug_text();
    EXPECT_EQ(e.failure_kind, c.kind);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.retryable, c.retryable) << c.failure.debug_text();
    EXPECT_EQ(e.http_status, c.status);
    EXPECT_EQ(e.aws_error_code, std::nullopt);
    EXPECT_EQ(e.aws_request_id, std::nullopt);
  }
}

TEST(SdkFailureTest, ServiceErrorRequestId) {
  struct Case {
    std::optional<std::string> entry;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> expected;
  };
  // The sources are tried in order: the error's own aws_request_id entry, then x-amzn-RequestId,
  // then x-amz-request-id. With both headers present, H1 wins over H2.
  const Case cases[] = {
      {"E1", {{"x-amzn-RequestId", "H1"}}, "E1"},
      {"", {{"x-amzn-RequestId", "H1"}}, std::nullopt},  // an empty entry does not fall back
      {std::nullopt, {{"x-amzn-RequestId", "H1"}, {"x-amz-request-id", "H2"}}, "H1"},
      {std::nullopt, {{"x-amz-request-id", "H2"}}, "H2"},
      {std::nullopt, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    aws::ServiceError error = typed("Scan", "ThrottlingException", "Rate exceeded");
    // The entry is written only when the case has one, which keeps an empty entry distinct from an
    // absent one. Storing an empty string for nullopt would turn the header cases into the
    // empty-entry case.
    if (c.entry) error.extras["aws_request_id"] = *c.entry;
    const auto failure = aws::CallFailure::service_error(response(400, c.headers), error);
    EXPECT_EQ(extract_aws_failure(failure).aws_request_id, c.expected);
  }
}

TEST(SdkFailureTest, ServiceErrorWithoutCodeOrMessageKeepsStatusAndRequestId) {
  const auto failure =
      aws::CallFailure::service_error(response(503, {{"x-amzn-RequestId", "R5"}}), typed("Scan", std::nullopt, {}));
  // With no code to go by, the 503 status makes the failure retryable. The missing message stays
  // nullopt at this stage; a fallback sentence is only made when user text is built.
  const AwsFailureExtraction e = extract_aws_failure(failure);
  EXPECT_EQ(e.failure_kind, AwsFailureKind::service);
  EXPECT_EQ(e.message, std::nullopt);
  EXPECT_EQ(e.aws_error_code, std::nullopt);
  EXPECT_EQ(e.retryable, true);
  EXPECT_EQ(e.http_status, 503);
  EXPECT_EQ(e.aws_request_id, "R5");
}

TEST(SdkFailureTest, SameFailureSameFactsWhateverTheOperation) {
  // Returns the extracted facts as a tuple without service or operation, so that results for
  // different calls can be compared as a whole. Index 4 is retryable.
  const auto facts = [](std::string service, std::string operation) {
    aws::ServiceError error = typed(operation, "ThrottlingException", "Rate exceeded");
    error.service = std::move(service);
    AwsFailureExtraction e =
        extract_aws_failure(aws::CallFailure::service_error(response(400, {{"x-amzn-RequestId", "R"}}), error));
    return std::make_tuple(e.aws_error_code, e.message, e.aws_request_id, e.http_status, e.retryable, e.failure_kind);
  };
  const auto scan = facts("dynamodb", "Scan");
  EXPECT_EQ(std::get<4>(scan), true);  // the code decides before the status
  EXPECT_EQ(facts("dynamodb", "GetItem"), scan);
  EXPECT_EQ(facts("athena", "GetQueryResults"), scan);
  EXPECT_EQ(facts("ec2", "DescribeVpcEndpoints"), scan);
}

TEST(SdkFailureTest, MapGivesTheWholeError) {
  AwsErrorContext context;
  context.service = AwsService::dynamodb;
  context.operation = "Query";
  // Three texts come from one failure: message joins code and AWS text, user_message explains it
  // with the context's clauses in the order resource, profile, region, and error_chain holds the
  // technical line. The context is moved because the with_ calls are chained on it.
  const AwsError error = map_aws_sdk_error(
      std::move(context).with_resource("Orders").with_profile("dev").with_region("eu-west-1"),
      aws::CallFailure::service_error(response(400, {{"x-amzn-RequestId", "R1"}}),
                                      typed("Query", "ResourceNotFoundException", "Requested resource not found")));
  EXPECT_EQ(error.message, "ResourceNotFoundException: Requested resource not found");
  EXPECT_EQ(error.user_message,
            "DynamoDB could not find the requested resource while running Query (resource Orders, profile dev, region "
            "eu-west-1). AWS message: Requested resource not found. AWS request id: R1.");
  EXPECT_EQ(error.error_chain, (std::vector<std::string>{"ResourceNotFoundException: Requested resource not found"}));
  EXPECT_EQ(error.failure_kind, AwsFailureKind::service);
  EXPECT_EQ(error.retryable, false);
  EXPECT_EQ(error.http_status, 400);
}

TEST(SdkFailureTest, MissingCredentialsAreACredentialsFailure) {
  // The failure arrives as a construction failure, but its cause is a CredentialsError, and that
  // cause decides the final kind. The original stage is still visible as the first entry of
  // error_chain.
  const auto failure = aws::CallFailure::construction(
      "sts", "GetCallerIdentity",
      std::make_shared<aws::CredentialsError>(aws::ProviderFailureKind::not_loaded, "no credentials in the profile"));
  AwsErrorContext context;
  context.service = AwsService::sts;
  context.operation = "GetCallerIdentity";
  const AwsError error = map_aws_sdk_error(std::move(context).with_profile("dev"), failure);
  EXPECT_EQ(error.failure_kind, AwsFailureKind::credentials);
  EXPECT_EQ(error.provider_kind, "credentialsNotLoaded");
  EXPECT_EQ(error.message, "credentials not loaded: no credentials in the profile");
  EXPECT_EQ(error.user_message,
            "STS GetCallerIdentity could not load usable credentials (profile dev): credentials not loaded: no "
            "credentials in the profile");
  EXPECT_EQ(error.error_chain,
            (std::vector<std::string>{"Construction failure: Could not build AWS request", "Credentials not loaded"}));
  EXPECT_EQ(error.retryable, false);
  // sign_in_ended is true here although user_message is the general credentials text and not a
  // sign-in instruction. The two results are therefore decided separately, and a change to one
  // must not be assumed to carry over to the other.
  EXPECT_TRUE(sign_in_ended(error));
}

// A session that only a new sign-in brings back is told as such, naming the
// profile and the chip to sign in at; other credential failures keep the
// provider's text.
TEST(SdkFailureTest, SignedOutProfileSaysWhereToSignIn) {
  struct Case {
    const char* provider_text;
    const char* user_message;
  };
  // All four cases use the same provider kind, not_loaded, so only the provider's text can select
  // the wording. The first three lead to the SSO, MFA and AWS Login instructions; the last matches
  // none of them and falls back to the general text. Rewording a provider message can therefore
  // change what the user is told.
  const Case cases[] = {
      {"the SSO session of profile dev has expired or is missing; sign in again",
       "Athena StartQueryExecution needs profile dev to be signed in: its SSO session has ended. Choose \"Sign In\" "
       "on the profile chip in the title bar, then try again."},
      {"MFA cache miss",
       "Athena StartQueryExecution needs profile dev to be signed in: its MFA session has ended. Enter a new MFA code "
       "at the profile chip in the title bar, then try again."},
      {"The AWS Login session of profile dev has expired or is missing; sign in again with AWS Login.",
       "Athena StartQueryExecution needs profile dev to be signed in: its AWS Login session has ended. Sign in at the "
       "profile chip in the title bar, then try again."},
      {"profile dev has no credentials",
       "Athena StartQueryExecution could not load usable credentials (profile dev): credentials not loaded: profile "
       "dev has no credentials"},
  };
  for (const Case& c : cases) {
    const auto failure = aws::CallFailure::construction(
        "athena", "StartQueryExecution",
        std::make_shared<aws::CredentialsError>(aws::ProviderFailureKind::not_loaded, c.provider_text));
    AwsErrorContext context;
    context.service = AwsService::athena;
    context.operation = "StartQueryExecution";
    const AwsError error = map_aws_sdk_error(std::move(context).with_profile("dev"), failure);
    EXPECT_EQ(error.user_message, c.user_message) << c.provider_text;
    // The provider's own words stay for the details.
    EXPECT_EQ(error.message, fmt::format("credentials not loaded: {}", c.provider_text));
    EXPECT_EQ(error.failure_kind, AwsFailureKind::credentials);
    // Moved to another call, the error still names the profile and the chip.
    AwsErrorContext dsql;
    dsql.service = AwsService::dsql;
    dsql.operation = "DbConnect";
    // The profile is given again because apply_error_context takes it from the new context;
    // without it the reworded text could not name dev.
    const AwsError moved = apply_error_context(std::move(dsql).with_profile("dev"), error);
    std::string expected = c.user_message;
    // Only the leading service and operation may differ after the move. The first 26 characters,
    // "Athena StartQueryExecution", are swapped for the new call's name and the rest has to match
    // unchanged.
    expected.replace(0, std::string_view("Athena StartQueryExecution").size(), "Aurora DSQL DbConnect");
    EXPECT_EQ(moved.user_message, expected);
  }
}

TEST(SdkFailureTest, CancelledCallSaysSo) {
  AwsErrorContext context;
  context.service = AwsService::dynamodb;
  context.operation = "Scan";
  const AwsError error = map_aws_sdk_error(context, aws::CallFailure::cancelled("dynamodb", "Scan"));
  // The context has no resource, profile or region, so the sentence has no parenthesis. The chain
  // still has two entries, the kind and the failure's own text.
  EXPECT_EQ(error.user_message, "DynamoDB Scan was cancelled.");
  EXPECT_EQ(error.error_chain, (std::vector<std::string>{"Cancelled", "call cancelled"}));
}

}  // namespace
}  // namespace corvabel::aws_tracing
