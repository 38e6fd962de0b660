/*
 * Checks how the facts gathered about a failed call become an AwsError. The first tests feed
 * statuses, codes and messages into an extraction and look at the retry decision and the kind it
 * settles on. The next ones pass extractions through aws_error_from_extraction and compare the
 * message, the user message and the error chain. The last ones cover text normalization, which
 * explains how chain entries are compared, and the two predicates on a finished error.
 */
#include "corvabel/aws_tracing/aws_failure_extraction.hpp"

#include <gtest/gtest.h>

namespace corvabel::aws_tracing {
namespace {

using Opt = std::optional<std::string_view>;

// Among the statuses tried, 408, 425, 429, 500, 502, 503 and 504 mean retry, and the remaining 4xx
// mean no retry. 501, 505 and those below 400 leave the decision open, which differs from false.
TEST(AwsFailureExtractionTest, StatusRule) {
  const std::pair<std::uint16_t, std::optional<bool>> cases[] = {
      {408, true},         {425, true},         {429, true},         {500, true},         {502, true},
      {503, true},         {504, true},         {400, false},        {404, false},        {499, false},
      {501, std::nullopt}, {505, std::nullopt}, {200, std::nullopt}, {399, std::nullopt},
  };
  for (const auto& [status, expected] : cases) {
    std::optional<bool> retryable;
    apply_status_rule(retryable, status);
    EXPECT_EQ(retryable, expected) << status;
    // The rule fills an open decision and never replaces one: a preset false survives even 503,
    // which would otherwise give true.
    std::optional<bool> decided = false;
    apply_status_rule(decided, status);
    EXPECT_EQ(decided, false) << "an earlier decision stays for " << status;
  }
}

// A known code wins over the status in both directions: ThrottlingException is retryable despite
// 400, and ValidationException is not despite 503. An unlisted or blank code leaves the decision
// to the status, so SomethingElse with 503 is retryable.
TEST(AwsFailureExtractionTest, MergeDecidesByCodeBeforeStatus) {
  struct Case {
    Opt code;
    std::uint16_t status;
    std::optional<bool> expected;
  };
  const Case cases[] = {
      {"ThrottlingException", 400, true},
      {"ValidationException", 503, false},
      {"SomethingElse", 503, true},
      {"Throttling", 400, false},  // a near form is in no list: the status decides
      {"ResourceNotFoundException", 500, false},
      {"   ", 503, true},
  };
  for (const Case& c : cases) {
    AwsFailureExtraction e(AwsFailureKind::service);
    e.apply_aws_metadata(std::nullopt, std::nullopt, c.code, "msg", std::nullopt, c.status, false);
    EXPECT_EQ(e.retryable, c.expected) << *c.code;
    EXPECT_EQ(e.http_status, c.status);
  }
  // The code overrides a decision made earlier by the case.
  AwsFailureExtraction dispatch(AwsFailureKind::dispatch);
  dispatch.retryable = true;
  // No status is passed, so the change from true to false can come only from the code. The status
  // rule alone would have kept the true.
  dispatch.apply_aws_metadata(std::nullopt, std::nullopt, "AccessDenied", std::nullopt, std::nullopt, std::nullopt,
                              false);
  EXPECT_EQ(dispatch.retryable, false);
}

// One extraction is carried through all the steps, so each expectation also depends on the calls
// before it. Reordering the steps changes the results.
TEST(AwsFailureExtractionTest, MergeTakesCodeAndMessageOnlyWhenOneIsNotBlank) {
  AwsFailureExtraction e(AwsFailureKind::service);
  // One usable part is enough for the pair to be taken: the blank code becomes absent, and the
  // message is stored trimmed. With no code to go by, status 400 makes it not retryable.
  e.apply_aws_metadata(std::nullopt, std::nullopt, "  ", "  Rate exceeded \n", "R1", 400, false);
  EXPECT_EQ(e.aws_error_code, std::nullopt);
  EXPECT_EQ(e.message, "Rate exceeded");
  EXPECT_EQ(e.retryable, false);
  EXPECT_EQ(e.aws_request_id, "R1");

  // Code and message are replaced together, so the missing message clears "Rate exceeded" instead
  // of leaving it beside a code it does not belong to.
  e.apply_aws_metadata(std::nullopt, std::nullopt, "Code1", std::nullopt, std::nullopt, std::nullopt, false);
  EXPECT_EQ(e.aws_error_code, "Code1");
  EXPECT_EQ(e.message, std::nullopt);  // replaced, as absent

  // Blank code and message: only the request id and the status are taken.
  e.apply_aws_metadata(AwsService::sts, "AssumeRole", "", " ", "R2", 503, true);
  EXPECT_EQ(e.aws_error_code, "Code1");
  EXPECT_EQ(e.aws_request_id, "R2");
  EXPECT_EQ(e.http_status, 503);
  EXPECT_EQ(e.source_service, std::nullopt);
  EXPECT_EQ(e.source_operation, std::nullopt);

  // A blank request id keeps the earlier one.
  e.apply_aws_metadata(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::string("   "), std::nullopt, false);
  EXPECT_EQ(e.aws_request_id, "R2");

  // The same source as in the blank call above is now stored, because this time the code is not
  // blank.
  e.apply_aws_metadata(AwsService::sts, "AssumeRole", "AccessDenied", std::nullopt, std::nullopt, std::nullopt, true);
  EXPECT_EQ(e.source_service, AwsService::sts);
  EXPECT_EQ(e.source_operation, "AssumeRole");
}

// Merged service metadata normally turns the kind into service. A credentials provider error turns
// it into credentials instead, and an invalid credentials configuration keeps config. initial_kind
// stays as constructed in every case, which the choice of wording relies on.
TEST(AwsFailureExtractionTest, MergeKindFollowsTheProviderKind) {
  struct Case {
    std::optional<std::string> provider_kind;
    AwsFailureKind before, after;
  };
  const Case cases[] = {
      {std::nullopt, AwsFailureKind::dispatch, AwsFailureKind::service},
      {"credentialsInvalidConfiguration", AwsFailureKind::config, AwsFailureKind::config},
      {"credentialsProviderError", AwsFailureKind::dispatch, AwsFailureKind::credentials},
  };
  for (const Case& c : cases) {
    AwsFailureExtraction e(AwsFailureKind::construction);
    e.provider_kind = c.provider_kind;
    e.failure_kind = c.before;
    e.apply_aws_metadata(std::nullopt, std::nullopt, "X", std::nullopt, std::nullopt, std::nullopt, false);
    EXPECT_EQ(e.failure_kind, c.after);
    EXPECT_EQ(e.initial_kind, AwsFailureKind::construction);
  }
}

// Has no profile or region, so user messages start with plain "DynamoDB Scan" unless a test adds a
// profile.
AwsErrorContext scan() {
  AwsErrorContext c;
  c.service = AwsService::dynamodb;
  c.operation = "Scan";
  return c;
}

TEST(AwsFailureExtractionTest, UserMessageRuleByFacts) {
  AwsFailureExtraction dispatch(AwsFailureKind::dispatch);
  dispatch.message = "Network connection failed";
  dispatch.retryable = true;
  const AwsError built = aws_error_from_extraction(scan(), dispatch);
  EXPECT_EQ(built.message, "Network connection failed");
  EXPECT_EQ(built.user_message, "DynamoDB Scan could not reach AWS: Network connection failed.");
  EXPECT_EQ(built.failure_kind, AwsFailureKind::dispatch);
  EXPECT_EQ(built.retryable, true);
  // Without frames the chain is absent, not an empty list.
  EXPECT_EQ(built.error_chain, std::nullopt);

  // The same facts from a service reply take the service wording.
  AwsFailureExtraction service = dispatch;
  // Only initial_kind changes and failure_kind is still dispatch, yet the wording switches from
  // "could not reach AWS" to "failed". The user message therefore follows the initial kind.
  service.initial_kind = AwsFailureKind::service;
  EXPECT_EQ(aws_error_from_extraction(scan(), service).user_message,
            "DynamoDB Scan failed: Network connection failed.");

  // Nothing at all still gives a complete error.
  const AwsError empty = aws_error_from_extraction(scan(), AwsFailureExtraction(AwsFailureKind::service));
  EXPECT_EQ(empty.message, "Scan failed with an AWS service error");
  EXPECT_EQ(empty.user_message, "DynamoDB Scan failed: Scan failed with an AWS service error.");
}

// Entries are compared in normalized form but kept as first written. "Table  Busy", " table busy"
// and "TABLE\tBUSY " all reduce to "table busy", so the first stays with its double space and the
// others go. Frames without text are skipped.
TEST(AwsFailureExtractionTest, ChainDropsBlankAndRepeatedEntries) {
  AwsFailureExtraction e(AwsFailureKind::service);
  e.frames = {{std::nullopt, std::nullopt},  {"Table  Busy", std::nullopt},  {"   ", std::nullopt},
              {" table busy", std::nullopt}, {"TABLE\tBUSY ", std::nullopt}, {"Other", std::nullopt}};
  const AwsError error = aws_error_from_extraction(scan(), e);
  EXPECT_EQ(error.error_chain, (std::vector<std::string>{"Table  Busy", "Other"}));
}

// Two of the four frames carry the code AccessDenied. They collapse into a single entry that names
// the nested STS call, so the chain has three entries, and the unlabelled frames keep their own
// text and place.
TEST(AwsFailureExtractionTest, NestedCallGivesOneChainEntryForEveryLabelledFrame) {
  AwsFailureExtraction e(AwsFailureKind::construction);
  e.provider_kind = "credentialsProviderError";
  e.failure_kind = AwsFailureKind::credentials;
  e.source_service = AwsService::sts;
  e.source_operation = "AssumeRole";
  e.aws_error_code = "AccessDenied";
  e.message = "not authorized";
  e.http_status = 403;
  e.aws_request_id = "R2";
  e.retryable = false;
  e.frames = {{"Construction failure: Could not build AWS request", std::nullopt},
              {"Credentials provider error", std::nullopt},
              {"AccessDenied: not authorized", "AccessDenied"},
              {"AccessDenied", "AccessDenied"}};
  const AwsError error = aws_error_from_extraction(scan().with_profile("dev"), e);
  EXPECT_EQ(error.error_chain,
            (std::vector<std::string>{"Construction failure: Could not build AWS request", "Credentials provider error",
                                      "AWS STS AssumeRole returned AccessDenied: not authorized"}));
  // The parts come in a fixed order: the failed operation with its profile, the nested call with
  // its code and message, then status and request id. The operation the user started is named
  // before the one that actually failed.
  EXPECT_EQ(error.user_message,
            "DynamoDB Scan failed while resolving AWS credentials (profile dev). AWS STS AssumeRole returned "
            "AccessDenied: not authorized. HTTP status: 403. AWS request id: R2.");
  // The technical message joins code and text but leaves out the nested call, which stands in the
  // source fields and the chain.
  EXPECT_EQ(error.message, "AccessDenied: not authorized");
  EXPECT_EQ(error.failure_kind, AwsFailureKind::credentials);
  EXPECT_EQ(error.provider_kind, "credentialsProviderError");
  EXPECT_EQ(error.profile, "dev");
}

// Ü keeps its case because only ASCII letters are lowered. The three escaped bytes are the UTF-8
// form of U+2003, a wide space, which must shrink to one blank like the tab and newline. The last
// escape ends before "now" because n is no hex digit; a word starting with a to f would be
// swallowed.
TEST(AwsFailureExtractionTest, NormalizeOnlyLowersAsciiAndSpacing) {
  EXPECT_EQ(normalize_diagnostic_message("  Über\t\nFAILED\xE2\x80\x83now  "), "Über failed now");
}

TEST(AwsFailureExtractionTest, Predicates) {
  AwsError denied;
  denied.aws_error_code = "AccessDeniedException";
  EXPECT_TRUE(is_access_denied(denied));
  // The same code no longer counts as access denied once a source service is set, since the
  // refusal then came from a nested call and not from the operation itself.
  denied.source_service = AwsService::sts;
  EXPECT_FALSE(is_access_denied(denied));

  // One sign is enough, either one of these codes or one of these provider kinds, with the other
  // left absent. Unlike for access denied, a source service does not rule it out.
  const std::pair<std::optional<std::string>, std::optional<std::string>> ended[] = {
      {"TOKEN_EXPIRED", std::nullopt},         {"USER_CREDENTIALS_CHANGED", std::nullopt},
      {"InvalidGrantException", std::nullopt}, {std::nullopt, "credentialsNotLoaded"},
      {std::nullopt, "tokenNotLoaded"},
  };
  for (const auto& [code, provider] : ended) {
    AwsError e;
    e.aws_error_code = code;
    e.provider_kind = provider;
    e.source_service = AwsService::sso;
    EXPECT_TRUE(sign_in_ended(e));
  }
  // A general provider error with a throttling code must not read as an ended sign-in.
  AwsError other;
  other.aws_error_code = "ThrottlingException";
  other.provider_kind = "credentialsProviderError";
  EXPECT_FALSE(sign_in_ended(other));
}

}  // namespace
}  // namespace corvabel::aws_tracing
