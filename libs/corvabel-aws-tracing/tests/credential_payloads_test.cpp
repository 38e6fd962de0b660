/*
 * Pins the exact JSON text of the credential and login records, and the way a login mode is read
 * back from JSON. Most checks compare whole strings, so key order, key spelling and explicit nulls
 * are all part of what is held fixed.
 */
#include "corvabel/aws_tracing/credential_payloads.hpp"

#include <gtest/gtest.h>

#include <platform/json/parser.hpp>

namespace corvabel::aws_tracing {
namespace {

namespace json = platform::json;

TEST(CredentialPayloadsTest, ProfileWritesEveryKeyInOrder) {
  AwsProfile profile;
  profile.name = "dev";
  profile.auth_kind = AuthKind::mfa;
  // Optionals that were never set are written as null rather than left out, so a reader can count
  // on every key being there.
  EXPECT_EQ(json::to_json_text(profile),
            R"({"name":"dev","profile_type":"standard","sso_start_url":null,"sso_region":null,)"
            R"("sso_account_id":null,"sso_role_name":null,"sso_session_name":null,"region":null,"role_arn":null,)"
            R"("source_profile":null,"mfa_serial":null,"login_session":null,"auth_kind":"mfa","endpoint_url":null})");
  EXPECT_EQ(json::to_json_text(AuthKind::mfa), R"("mfa")");
}

TEST(CredentialPayloadsTest, StatusRecords) {
  NonSsoStatus plain;
  EXPECT_EQ(json::to_json_text(plain),
            R"({"is_valid":false,"mfa_serial":null,"error":null,"expires_at":null,"failure":null,"identity":null})");
  plain.identity = CallerIdentity{"AID", "123456789012", std::nullopt};
  EXPECT_NE(json::to_json_text(plain).find(R"("identity":{"user_id":"AID","account":"123456789012","arn":null})"),
            std::string::npos);

  SsoSessionStatus session;
  session.outcome = SsoSessionOutcome::sign_in_required;
  EXPECT_EQ(json::to_json_text(session),
            R"({"is_valid":false,"outcome":"signInRequired","token_expires_at":null,"renewable":false,)"
            R"("accounts":null,"failure":null})");
  // An engaged but empty list gives [], while the unset list above gave null, so the two states
  // stay distinct in the output.
  session.accounts = std::vector<AccountInfo>{};
  EXPECT_NE(json::to_json_text(session).find(R"("accounts":[])"), std::string::npos);

  EXPECT_EQ(json::to_json_text(PollSsoLoginResponse{}), R"({"status":"pending","error":null})");

  StartLoginResponse start;
  // The login flow records use camelCase keys such as flowId, unlike the snake_case keys of the
  // status records above.
  start.flow = LoginFlowStatus{"f1", LoginAuthorizationMode::code, LoginFlowPhase::timed_out,
                               "2026-01-01T00:00:00+00:00", std::nullopt};
  start.authorization_url = "https://example.invalid/authorize";
  EXPECT_EQ(json::to_json_text(start),
            R"({"flow":{"flowId":"f1","mode":"code","phase":"timedOut","expiresAt":"2026-01-01T00:00:00+00:00",)"
            R"("error":null},"authorizationUrl":"https://example.invalid/authorize"})");
}

TEST(CredentialPayloadsTest, AuthorizationModeReadsOnlyExactNames) {
  const std::pair<std::string_view, std::optional<LoginAuthorizationMode>> cases[] = {
      {R"("browser")", LoginAuthorizationMode::browser},
      {R"("code")", LoginAuthorizationMode::code},
      {R"("Browser")", std::nullopt},
      {R"(1)", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    auto value = json::parse(text);
    // Every input here is valid JSON, including 1 and null, so a refusal below comes from
    // from_json and not from the parser.
    ASSERT_TRUE(value);
    LoginAuthorizationMode mode{};
    const auto read = from_json(*value, mode);
    EXPECT_EQ(read.has_value(), expected.has_value()) << text;
    // The mode is compared only after a successful read that was also expected; a mismatch between
    // the two is already reported by the line above.
    if (expected && read) {
      EXPECT_EQ(mode, *expected);
    }
  }
}

}  // namespace
}  // namespace corvabel::aws_tracing
