/*
 * Builds chains of platform errors by hand and checks what inspect_error_chain extracts from them.
 * The walk starts at the outermost error and adds one frame per error, while the same pass merges
 * codes, messages, status and source into the AwsFailureExtraction that the caller supplies. The
 * kind and message set before the walk matter, because they decide the text of the first frame.
 * What is merged from deeper errors depends on whether the operation is known and whether a
 * provider failure lies above it. Further tests cover the text cleaning and the lookup of
 * operations and services.
 */
#include "corvabel/aws_tracing/error_chain.hpp"

#include <gtest/gtest.h>

#include <memory>

#include <platform/aws/provider_error.hpp>
#include <platform/aws/service_error.hpp>

namespace corvabel::aws_tracing {
namespace {

namespace aws = platform::aws;

// Takes code and message as optionals, so a case can leave either out; the service and operation
// tags decide whether the error is recognised.
aws::ServiceError typed(std::string service, std::string operation, std::optional<std::string> code,
                        std::optional<std::string> message) {
  aws::ServiceError e;
  e.service = std::move(service);
  e.operation = std::move(operation);
  e.code = std::move(code);
  e.message = std::move(message);
  return e;
}

// The request id goes in as a response header, because that is where the extraction has to find
// it.
aws::HttpResponse response(std::uint16_t status, std::optional<std::string> request_id = std::nullopt) {
  aws::HttpResponse r;
  r.status = status;
  if (request_id) r.headers.set("x-amzn-RequestId", *request_id);
  return r;
}

// The extraction is passed by reference, so a test can check the merged fields after it has
// compared the returned copy of the frames.
std::vector<AwsErrorFrame> frames_of(const aws::ChainError& error, AwsFailureExtraction& e) {
  inspect_error_chain(error, e);
  return e.frames;
}

TEST(ErrorChainTest, TypedServiceErrorOfAKnownOperationIsLabelled) {
  const auto failure = aws::CallFailure::service_error(
      response(400, "R1"), typed("dynamodb", "Query", "ResourceNotFoundException", "  Requested resource not found "));
  AwsFailureExtraction e(AwsFailureKind::service);
  // A call failure that carries a service error adds a frame with neither text nor label. The
  // typed error below it supplies both, with its message trimmed and joined as "code: message".
  EXPECT_EQ(frames_of(failure, e),
            (std::vector<AwsErrorFrame>{
                {std::nullopt, std::nullopt},
                {"ResourceNotFoundException: Requested resource not found", "ResourceNotFoundException"}}));
  EXPECT_EQ(e.aws_error_code, "ResourceNotFoundException");
  EXPECT_EQ(e.message, "Requested resource not found");
  EXPECT_EQ(e.aws_request_id, "R1");
  EXPECT_EQ(e.http_status, 400);
  EXPECT_EQ(e.retryable, false);
  // The source fields name a nested call behind a provider failure, so a service error of the call
  // itself leaves them unset.
  EXPECT_EQ(e.source_service, std::nullopt);
}

TEST(ErrorChainTest, ServiceErrorOfAnOperationOutsideTheTableIsNotRead) {
  const auto failure = aws::CallFailure::service_error(
      response(400, "R1"), typed("dynamodb", "GetItem", "ResourceNotFoundException", "Requested resource not found"));
  AwsFailureExtraction e(AwsFailureKind::service);
  // GetItem is not a known operation, so the typed error keeps its readable text but gets no
  // label. Code and HTTP status stay unset too, although the response carried a 400.
  EXPECT_EQ(frames_of(failure, e),
            (std::vector<AwsErrorFrame>{{std::nullopt, std::nullopt},
                                        {"ResourceNotFoundException: Requested resource not found", std::nullopt}}));
  EXPECT_EQ(e.aws_error_code, std::nullopt);
  EXPECT_EQ(e.http_status, std::nullopt);
}

TEST(ErrorChainTest, OutermostTextByInitialKind) {
  struct Case {
    AwsFailureKind kind;
    std::optional<std::string> message;
    std::string_view expected;
  };
  // The initial kind picks the prefix. Timeout, response, construction and cancelled use fixed
  // text and ignore the message; dispatch shows the message if there is one and a default
  // otherwise. Unknown and service add no prefix and fall back to the trimmed text of the error
  // itself, hence "disk on fire".
  const Case cases[] = {
      {AwsFailureKind::timeout, "whatever", "Timeout: Request timed out"},
      {AwsFailureKind::dispatch, "Network connection failed", "Dispatch failure: Network connection failed"},
      {AwsFailureKind::dispatch, std::nullopt, "Dispatch failure: Request dispatch failed"},
      {AwsFailureKind::response, "x", "Response error: AWS returned an unreadable response"},
      {AwsFailureKind::construction, "x", "Construction failure: Could not build AWS request"},
      {AwsFailureKind::credentials, std::nullopt, "Credentials error: Credentials could not be loaded"},
      {AwsFailureKind::config, std::nullopt, "Configuration error: AWS configuration could not be used"},
      {AwsFailureKind::tls, "bad cert", "TLS error: bad cert"},
      {AwsFailureKind::cancelled, "x", "Cancelled"},
      {AwsFailureKind::skipped, std::nullopt, "Skipped: AWS request skipped"},
      {AwsFailureKind::unknown, "x", "disk on fire"},
      {AwsFailureKind::service, "x", "disk on fire"},
  };
  for (const Case& c : cases) {
    AwsFailureExtraction e(c.kind);
    e.message = c.message;
    // GenericError carries no service data, so the first frame depends only on the kind and
    // message set above and on the error's own text.
    EXPECT_EQ(frames_of(aws::GenericError("  disk on fire "), e).at(0).text, c.expected);
  }
}

TEST(ErrorChainTest, ProviderFailures) {
  struct Case {
    bool token;
    aws::ProviderFailureKind kind;
    std::string_view provider_kind;
    AwsFailureKind failure_kind;
    std::string_view text;
  };
  using K = aws::ProviderFailureKind;
  // provider_error and unhandled share one display text and differ only in provider_kind. Invalid
  // configuration is the case that turns the failure kind into config; the other rows give
  // credentials.
  const Case cases[] = {
      {false, K::not_loaded, "credentialsNotLoaded", AwsFailureKind::credentials, "Credentials not loaded"},
      {false, K::provider_timed_out, "credentialsProviderTimedOut", AwsFailureKind::credentials,
       "Credentials provider timed out"},
      {false, K::invalid_configuration, "credentialsInvalidConfiguration", AwsFailureKind::config,
       "Credentials configuration error"},
      {false, K::provider_error, "credentialsProviderError", AwsFailureKind::credentials, "Credentials provider error"},
      {false, K::unhandled, "credentialsUnhandled", AwsFailureKind::credentials, "Credentials provider error"},
      {true, K::not_loaded, "tokenNotLoaded", AwsFailureKind::credentials, "Token not loaded"},
      {true, K::invalid_configuration, "tokenInvalidConfiguration", AwsFailureKind::config,
       "Token configuration error"},
      {true, K::unhandled, "tokenUnhandled", AwsFailureKind::credentials, "Token provider error"},
  };
  for (const Case& c : cases) {
    std::shared_ptr<const aws::ChainError> provider;
    if (c.token) {
      provider = std::make_shared<aws::TokenError>(c.kind, "the reason");
    } else {
      provider = std::make_shared<aws::CredentialsError>(c.kind, "the reason");
    }
    // The provider error is the cause of a failed request construction, so the call takes frame 0
    // and the provider frame 1.
    const auto failure = aws::CallFailure::construction("dynamodb", "Scan", provider);
    AwsFailureExtraction e(AwsFailureKind::construction);
    e.message = "Could not build AWS request";
    const auto frames = frames_of(failure, e);
    // This must stop the test on a mismatch, because frames[1] is read next.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].text, c.text);
    EXPECT_EQ(e.provider_kind, c.provider_kind);
    EXPECT_EQ(e.failure_kind, c.failure_kind);
    // Below a provider failure its own text becomes the message.
    EXPECT_EQ(e.message, provider->display_text());
  }
}

// Scan -> credentials provider -> wrapper -> STS AssumeRole call failure -> its typed error.
aws::CallFailure nested_assume_role_failure() {
  // The chain is built from the innermost error outwards, since each error receives its cause when
  // it is constructed.
  auto sts = std::make_shared<aws::CallFailure>(aws::CallFailure::service_error(
      response(403, "R2"), typed("sts", "AssumeRole", "AccessDenied", "not authorized")));
  auto wrapper = std::make_shared<aws::GenericError>("failed to assume role", sts);
  auto provider = std::make_shared<aws::CredentialsError>(aws::ProviderFailureKind::provider_error,
                                                          "the role provider failed", wrapper);
  return aws::CallFailure::construction("dynamodb", "Scan", provider);
}

TEST(ErrorChainTest, NestedAssumeRoleBelowAProviderFailureIsTheSource) {
  AwsFailureExtraction e(AwsFailureKind::construction);
  e.message = "Could not build AWS request";
  e.retryable = false;
  const auto frames = frames_of(nested_assume_role_failure(), e);
  // One frame for each of the five errors, outermost first. The nested call failure gives the
  // empty fourth frame, and the typed error below it is the one that gets a label.
  EXPECT_EQ(frames, (std::vector<AwsErrorFrame>{
                        {"Construction failure: Could not build AWS request", std::nullopt},
                        {"Credentials provider error", std::nullopt},
                        {"failed to assume role", std::nullopt},
                        {std::nullopt, std::nullopt},
                        {"AccessDenied: not authorized", "AccessDenied"},
                    }));
  // The STS call lies below a provider failure, so it is recorded as the source even with a
  // generic wrapper in between.
  EXPECT_EQ(e.source_service, AwsService::sts);
  EXPECT_EQ(e.source_operation, "AssumeRole");
  EXPECT_EQ(e.aws_error_code, "AccessDenied");
  // The message is replaced on the way down: first the construction text, then the provider's own
  // text, and finally that of the typed STS error.
  EXPECT_EQ(e.message, "not authorized");
  EXPECT_EQ(e.aws_request_id, "R2");
  EXPECT_EQ(e.http_status, 403);
  EXPECT_EQ(e.provider_kind, "credentialsProviderError");
  // The kind stays that of the provider failure, although the deepest error is a service error.
  EXPECT_EQ(e.failure_kind, AwsFailureKind::credentials);
}

TEST(ErrorChainTest, AssumeRoleWithoutProviderAboveMergesButNamesNoSource) {
  auto sts = std::make_shared<aws::CallFailure>(
      aws::CallFailure::service_error(response(403), typed("sts", "AssumeRole", "AccessDenied", "not authorized")));
  // The same STS refusal, but with only a generic error above it. The code is merged and the kind
  // moves from unknown to service, yet no source is named.
  const aws::GenericError outer("wrapped", sts);
  AwsFailureExtraction e(AwsFailureKind::unknown);
  inspect_error_chain(outer, e);
  EXPECT_EQ(e.aws_error_code, "AccessDenied");
  EXPECT_EQ(e.source_service, std::nullopt);
  EXPECT_EQ(e.failure_kind, AwsFailureKind::service);
}

TEST(ErrorChainTest, NestedResponseErrorSetsOnlyStatus) {
  auto inner =
      std::make_shared<aws::CallFailure>(aws::CallFailure::response("sso", "GetRoleCredentials", response(429)));
  // Even below a token provider failure, a response error without a typed service error gives no
  // code and no source. The status alone is taken, and 429 makes the failure retryable.
  const aws::TokenError outer(aws::ProviderFailureKind::provider_error, "sso failed", inner);
  AwsFailureExtraction e(AwsFailureKind::construction);
  inspect_error_chain(outer, e);
  EXPECT_EQ(e.http_status, 429);
  EXPECT_EQ(e.retryable, true);
  EXPECT_EQ(e.aws_error_code, std::nullopt);
  EXPECT_EQ(e.source_service, std::nullopt);

  // Timeouts and dispatch failures of known operations inside the chain change nothing.
  auto timeout = std::make_shared<aws::CallFailure>(aws::CallFailure::timeout("sts", "AssumeRole"));
  const aws::GenericError wrapper("x", timeout);
  // Starts with nothing set, so a value written by the walk would show up in the checks below.
  AwsFailureExtraction untouched(AwsFailureKind::unknown);
  inspect_error_chain(wrapper, untouched);
  EXPECT_EQ(untouched.http_status, std::nullopt);
  EXPECT_EQ(untouched.retryable, std::nullopt);
}

TEST(ErrorChainTest, SignInAccessDeniedMergesItsOAuthCode) {
  aws::ServiceError denied = typed("signIn", "CreateOAuth2Token", "AccessDeniedException", "denied");
  // The OAuth code in the extras wins over the error's own code for aws_error_code, while the
  // frame label keeps the typed code.
  denied.extras[std::string(kSignInOAuthErrorEntry)] = "USER_CREDENTIALS_CHANGED";
  const aws::TokenError outer(aws::ProviderFailureKind::provider_error, "sign-in failed",
                              std::make_shared<aws::ServiceError>(denied));
  AwsFailureExtraction e(AwsFailureKind::construction);
  inspect_error_chain(outer, e);
  EXPECT_EQ(e.aws_error_code, "USER_CREDENTIALS_CHANGED");
  EXPECT_EQ(e.frames.at(1).label, "AccessDeniedException");
  // No call failure wraps this error, so the typed error alone, found below a provider failure, is
  // enough to name the source.
  EXPECT_EQ(e.source_service, AwsService::sign_in);
  EXPECT_EQ(e.source_operation, "CreateOAuth2Token");
}

TEST(ErrorChainTest, StandaloneMetadataIsLabelledButNotMerged) {
  auto metadata = std::make_shared<aws::ErrorMetadata>();
  metadata->code = "InvalidVpcEndpointId.NotFound";
  // A message of blanks counts as absent, so the frame text is the bare code without a colon.
  metadata->message = "   ";
  const aws::GenericError outer("describe failed", metadata);
  AwsFailureExtraction e(AwsFailureKind::unknown);
  inspect_error_chain(outer, e);
  EXPECT_EQ(e.frames.at(1), (AwsErrorFrame{"InvalidVpcEndpointId.NotFound", "InvalidVpcEndpointId.NotFound"}));
  EXPECT_EQ(e.aws_error_code, std::nullopt);
}

TEST(ErrorChainTest, CleanedDisplayText) {
  // Text is trimmed first, and generic phrases such as "OTHER" give nothing in either case. A
  // debug dump is cut off where ": (" begins, so "io error: (ConnectorError ...)" leaves "io
  // error". The cut result is not trimmed again, which is why "connect failed " keeps its last
  // space. If the remainder is itself generic, as with "Other", nothing is left.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"  a plain reason  ", "a plain reason"},
      {"Dispatch Failure", std::nullopt},
      {"OTHER", std::nullopt},
      {" service error ", std::nullopt},
      {"  ", std::nullopt},
      {"An error occurred while loading credentials from the profile", "Credentials provider error"},
      {"io error: (ConnectorError { kind: Io })", "io error"},
      {"no cut point: ConnectorError { kind: Io }:", "no cut point: ConnectorError { kind: Io }"},
      {"connect failed : (HttpResponse { status: 500 })", "connect failed "},
      {"Other: (HttpHeaders { })", std::nullopt},
      {"dispatch failure (dynamodb Scan): refused", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(cleaned_display_text(text), expected) << text;
}

TEST(ErrorChainTest, EveryErrorOfALongChainGivesOneFrame) {
  std::shared_ptr<const aws::ChainError> chain;
  // Counting down puts "cause 1" on the outside of the inner chain, directly below "cause 0", so
  // frame i must read "cause i".
  for (int i = 11; i >= 1; --i) chain = std::make_shared<aws::GenericError>("cause " + std::to_string(i), chain);
  const aws::GenericError outer("cause 0", chain);
  AwsFailureExtraction e(AwsFailureKind::unknown);
  inspect_error_chain(outer, e);
  ASSERT_EQ(e.frames.size(), 12u);
  for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(e.frames[i].text, "cause " + std::to_string(i));
}

TEST(ErrorChainTest, KnownOperationsAndTags) {
  EXPECT_TRUE(is_known_call_failure("dynamodb", "TransactWriteItems"));
  EXPECT_TRUE(is_known_call_failure("ssoOidc", "CreateToken"));
  EXPECT_FALSE(is_known_call_failure("dynamodb", "GetItem"));
  // The two lookups differ: sign-in token creation is known as a typed service error but not as a
  // call failure.
  EXPECT_FALSE(is_known_call_failure("signIn", "CreateOAuth2Token"));
  EXPECT_TRUE(is_known_service_error("signIn", "CreateOAuth2Token"));
  // Operation names are matched with their exact case.
  EXPECT_FALSE(is_known_service_error("sts", "assumerole"));
  EXPECT_EQ(service_from_tag("ssoOidc"), AwsService::sso_oidc);
  EXPECT_EQ(service_from_tag("ec2"), AwsService::unknown);
}

}  // namespace
}  // namespace corvabel::aws_tracing
