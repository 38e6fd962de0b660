/*
 * Pins the JSON form of AwsError in both directions. Writing must give a fixed key order with null
 * for absent fields, and reading must accept that text again, tolerate unknown keys and reject bad
 * input with an exact message. required_only supplies the smallest error used here, and the tests
 * add fields to it or compare against it. The last test covers the service names shown to users,
 * which differ from the names in the JSON.
 */
#include "corvabel/aws_tracing/aws_error.hpp"

#include <gtest/gtest.h>

#include <platform/json/parser.hpp>
#include <platform/json/reader.hpp>
#include <platform/json/writer.hpp>

namespace corvabel::aws_tracing {
namespace {
namespace json = platform::json;

// Sets the five fields that are written with a value even in the smallest record. The twelve
// others stay unset and are expected as null.
AwsError required_only() {
  AwsError e;
  e.message = "ListTables: denied";
  e.user_message = "DynamoDB ListTables failed.";
  e.service = AwsService::dynamodb;
  e.operation = "ListTables";
  e.failure_kind = AwsFailureKind::service;
  return e;
}

std::expected<AwsError, json::Error> read_text(std::string_view text) { return json::read_text<AwsError>(text); }

// The comparison is on text, so it fixes the key order too: failureKind stands between httpStatus
// and retryable, not beside the other required fields.
TEST(AwsErrorTest, RequiredOnlyWritesAllSeventeenKeysWithNulls) {
  EXPECT_EQ(json::to_json_text(required_only()),
            R"({"message":"ListTables: denied","userMessage":"DynamoDB ListTables failed.","service":"dynamodb",)"
            R"("operation":"ListTables","profile":null,"region":null,"resource":null,"sourceService":null,)"
            R"("sourceOperation":null,"providerKind":null,"errorChain":null,"awsErrorCode":null,)"
            R"("awsRequestId":null,"httpStatus":null,"failureKind":"service","retryable":null,"raw":null})");
}

TEST(AwsErrorTest, EveryOptionalFieldRoundTripsPresentOrAbsent) {
  AwsError full = required_only();
  full.profile = "dev";
  full.region = "eu-west-1";
  full.resource = "Orders";
  full.source_service = AwsService::sso_oidc;
  full.source_operation = "AssumeRole";
  full.provider_kind = "profile";
  // Present but empty, so it must come back as an empty list and not as absent. The false in
  // retryable below tests the same difference for a flag.
  full.error_chain = std::vector<std::string>{};
  full.aws_error_code = "ThrottlingException";
  full.aws_request_id = "req-1";
  full.http_status = 503;
  full.retryable = false;
  full.raw = "raw text";

  // Each field on its own, over the required-only record, then all at once.
  std::vector<AwsError> cases;
  // Takes a pointer to member because the fields have different types. One field is copied from
  // full onto a fresh baseline, so a field that is lost or swapped fails in a case of its own.
  const auto with = [&](auto member) {
    AwsError e = required_only();
    e.*member = full.*member;
    cases.push_back(e);
  };
  with(&AwsError::profile);
  with(&AwsError::region);
  with(&AwsError::resource);
  with(&AwsError::source_service);
  with(&AwsError::source_operation);
  with(&AwsError::provider_kind);
  with(&AwsError::error_chain);
  with(&AwsError::aws_error_code);
  with(&AwsError::aws_request_id);
  with(&AwsError::http_status);
  with(&AwsError::retryable);
  with(&AwsError::raw);
  // With the twelve single-field cases above, these two make fourteen.
  cases.push_back(required_only());
  cases.push_back(full);
  for (const AwsError& e : cases) {
    const std::string text = json::to_json_text(e);
    auto back = read_text(text);
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // good read.
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error().message;
    EXPECT_EQ(*back, e) << text;
    // The value tree from to_value and the direct writer must produce the same text, key order
    // included.
    EXPECT_EQ(json::write(to_value(e)), text);
  }
}

// Covers what the reader lets pass (unknown keys, null for an optional field) and what it refuses:
// missing, repeated, mistyped or out-of-range fields and a top level that is no object. The
// messages are compared word for word, so rewording one in the reader breaks this test.
TEST(AwsErrorTest, ReadingFollowsTheRecordRules) {
  // Has no braces, so a case can append further fields before closing the object.
  const std::string base =
      R"("message":"m","userMessage":"u","service":"dynamodb","operation":"Scan","failureKind":"timeout")";
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  // Where several required fields are missing, one is named: the text without message, service and
  // failureKind reports message. Service names are case-sensitive, so "DynamoDB" is an unknown
  // variant. The status must fit 16 bits, up to 65535, so both 70000 and -1 are refused.
  const std::vector<Case> cases = {
      {"{" + base + "}", ""},
      {"{" + base + R"(,"extra":{"deep":[1,2]})" + "}", ""},
      {"{" + base + R"(,"httpStatus":503)" + "}", ""},
      {"{" + base + R"(,"errorChain":null,"retryable":null)" + "}", ""},
      {R"({"message":"m","userMessage":"u","service":"dynamodb","operation":"Scan"})", "missing field `failureKind`"},
      {R"({"userMessage":"u","operation":"Scan"})", "missing field `message`"},
      {"{" + base + R"(,"message":"again")" + "}", "duplicate field `message`"},
      {R"({"message":null,"userMessage":"u","service":"dynamodb","operation":"Scan","failureKind":"timeout"})",
       "invalid type: null, expected a string"},
      {R"({"message":"m","userMessage":"u","service":"DynamoDB","operation":"Scan","failureKind":"timeout"})",
       "unknown variant `DynamoDB`, expected one of `athena`, `dsql`, `dynamodb`, `sts`, `sso`, `ssoOidc`, "
       "`signIn`, `s3`, `unknown`"},
      {R"({"message":"m","userMessage":"u","service":{"dynamodb":null},"operation":"Scan","failureKind":"timeout"})",
       "invalid type: map, expected a string"},
      {"{" + base + R"(,"httpStatus":70000)" + "}", "invalid value: integer, expected u16"},
      {"{" + base + R"(,"httpStatus":-1)" + "}", "invalid value: integer, expected u16"},
      {"{" + base + R"(,"retryable":"yes")" + "}", "invalid type: string, expected a boolean"},
      {"{" + base + R"(,"errorChain":[1])" + "}", "invalid type: integer, expected a string"},
      {"[]", "invalid type: sequence, expected struct AwsError"},
      {"null", "invalid type: null, expected struct AwsError"},
  };
  for (const Case& c : cases) {
    auto read = read_text(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(read.has_value()) << c.text << ": " << read.error().message;
    } else {
      // Must stop the test here, as error() on the next line is valid only for a failed read.
      ASSERT_FALSE(read.has_value()) << c.text;
      EXPECT_EQ(read.error().message, c.error) << c.text;
    }
  }
}

// An empty chain reads as present and is written back as [], while a null retryable reads as
// undecided, not as false.
TEST(AwsErrorTest, EmptyChainAndNullRetryableAreDistinctFromTheirOpposites) {
  auto read =
      read_text(R"({"message":"m","userMessage":"u","service":"s3","operation":"GetObject","failureKind":"dispatch",)"
                R"("errorChain":[],"retryable":null})");
  ASSERT_TRUE(read.has_value());
  ASSERT_TRUE(read->error_chain.has_value());
  EXPECT_TRUE(read->error_chain->empty());
  EXPECT_FALSE(read->retryable.has_value());
  EXPECT_NE(json::to_json_text(*read).find(R"("errorChain":[])"), std::string::npos);
}

// These texts begin the user messages and are separate from the JSON variants: sign_in is "signIn"
// there and "AWS Sign-In" here. The unknown service still gets a readable name, plain "AWS".
TEST(AwsErrorTest, LabelsNameServicesForUsers) {
  const std::vector<std::pair<AwsService, std::string_view>> labels = {{AwsService::athena, "Athena"},
                                                                       {AwsService::dsql, "Aurora DSQL"},
                                                                       {AwsService::dynamodb, "DynamoDB"},
                                                                       {AwsService::sts, "STS"},
                                                                       {AwsService::sso, "SSO"},
                                                                       {AwsService::sso_oidc, "SSO OIDC"},
                                                                       {AwsService::sign_in, "AWS Sign-In"},
                                                                       {AwsService::s3, "S3"},
                                                                       {AwsService::unknown, "AWS"}};
  for (const auto& [service, text] : labels) EXPECT_EQ(label(service), text);
}

}  // namespace
}  // namespace corvabel::aws_tracing
