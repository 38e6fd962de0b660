#pragma once

// The records that the credential and sign-in commands answer with: AWS
// profiles and their kinds, the STS identity, SSO accounts, credential and
// SSO session states, the SSO device login steps and the AWS sign-in flows.
// Profile, identity, account and status records keep snake_case keys; the
// SSO login and sign-in records use camelCase. Every key is always written,
// an absent value as null.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <platform/json/reader.hpp>
#include <platform/json/value.hpp>
#include <platform/json/writer.hpp>

#include "corvabel/aws_tracing/aws_error.hpp"

namespace corvabel::aws_tracing {

enum class AwsProfileType : std::uint8_t { sso, standard };
enum class AuthKind : std::uint8_t { sso, access, mfa, local, login };
enum class SsoSessionOutcome : std::uint8_t { usable, sign_in_required, unavailable };
enum class SsoLoginPollStatus : std::uint8_t { pending, slow_down, signed_in, denied, expired, failed };
enum class LoginAuthorizationMode : std::uint8_t { browser, code };
enum class LoginFlowPhase : std::uint8_t {
  waiting,
  exchanging,
  verifying,
  persisting,
  succeeded,
  failed,
  cancelled,
  timed_out,
};

[[nodiscard]] std::string_view json_name(AwsProfileType value) noexcept;
[[nodiscard]] std::string_view json_name(AuthKind value) noexcept;
[[nodiscard]] std::string_view json_name(SsoSessionOutcome value) noexcept;
[[nodiscard]] std::string_view json_name(SsoLoginPollStatus value) noexcept;
[[nodiscard]] std::string_view json_name(LoginAuthorizationMode value) noexcept;
[[nodiscard]] std::string_view json_name(LoginFlowPhase value) noexcept;

struct AwsProfile {
  std::string name;
  AwsProfileType profile_type = AwsProfileType::standard;
  std::optional<std::string> sso_start_url;
  std::optional<std::string> sso_region;
  std::optional<std::string> sso_account_id;
  std::optional<std::string> sso_role_name;
  std::optional<std::string> sso_session_name;
  std::optional<std::string> region;
  std::optional<std::string> role_arn;
  std::optional<std::string> source_profile;
  std::optional<std::string> mfa_serial;
  std::optional<std::string> login_session;
  AuthKind auth_kind = AuthKind::access;
  std::optional<std::string> endpoint_url;

  friend bool operator==(const AwsProfile&, const AwsProfile&) = default;
};

struct CallerIdentity {
  std::optional<std::string> user_id;
  std::optional<std::string> account;
  std::optional<std::string> arn;

  friend bool operator==(const CallerIdentity&, const CallerIdentity&) = default;
};

struct AccountInfo {
  std::string account_name;
  std::string account_id;

  friend bool operator==(const AccountInfo&, const AccountInfo&) = default;
};

struct NonSsoStatus {
  bool is_valid = false;
  std::optional<std::string> mfa_serial;
  std::optional<std::string> error;
  std::optional<std::string> expires_at;
  std::optional<AwsError> failure;
  std::optional<CallerIdentity> identity;
};

struct SsoSessionStatus {
  bool is_valid = false;
  SsoSessionOutcome outcome = SsoSessionOutcome::unavailable;
  std::optional<std::string> token_expires_at;
  bool renewable = false;
  std::optional<std::vector<AccountInfo>> accounts;
  std::optional<AwsError> failure;
};

// The registered client's secret is part of this reply by design: the front
// end hands it back to complete the device login.
struct StartSsoLoginResponse {
  std::string client_id;
  std::string client_secret;
  std::string verification_uri;
  std::string device_code;
  std::optional<std::string> user_code;
  std::optional<std::string> expires_at;
  std::optional<std::string> registration_expires_at;
};

struct PollSsoLoginResponse {
  SsoLoginPollStatus status = SsoLoginPollStatus::pending;
  std::optional<AwsError> error;
};

struct CompleteSsoLoginResponse {
  std::string token_expires_at;
  bool renewable = false;
};

struct LoginFlowStatus {
  std::string flow_id;
  LoginAuthorizationMode mode = LoginAuthorizationMode::browser;
  LoginFlowPhase phase = LoginFlowPhase::waiting;
  std::string expires_at;
  std::optional<std::string> error;

  friend bool operator==(const LoginFlowStatus&, const LoginFlowStatus&) = default;
};

struct StartLoginResponse {
  LoginFlowStatus flow;
  std::string authorization_url;
};

void to_json(platform::json::Writer& w, AwsProfileType value);
void to_json(platform::json::Writer& w, AuthKind value);
void to_json(platform::json::Writer& w, SsoSessionOutcome value);
void to_json(platform::json::Writer& w, SsoLoginPollStatus value);
void to_json(platform::json::Writer& w, LoginAuthorizationMode value);
void to_json(platform::json::Writer& w, LoginFlowPhase value);
void to_json(platform::json::Writer& w, const AwsProfile& value);
void to_json(platform::json::Writer& w, const CallerIdentity& value);
void to_json(platform::json::Writer& w, const AccountInfo& value);
void to_json(platform::json::Writer& w, const NonSsoStatus& value);
void to_json(platform::json::Writer& w, const SsoSessionStatus& value);
void to_json(platform::json::Writer& w, const StartSsoLoginResponse& value);
void to_json(platform::json::Writer& w, const PollSsoLoginResponse& value);
void to_json(platform::json::Writer& w, const CompleteSsoLoginResponse& value);
void to_json(platform::json::Writer& w, const LoginFlowStatus& value);
void to_json(platform::json::Writer& w, const StartLoginResponse& value);

// Exactly "browser" or "code"; any other text or JSON kind fails.
platform::json::ReadResult from_json(const platform::json::Value& v, LoginAuthorizationMode& out);

// Every member by name, for log lines; never parsed.
[[nodiscard]] std::string diagnostic_text(const AwsProfile& profile);

}  // namespace corvabel::aws_tracing
