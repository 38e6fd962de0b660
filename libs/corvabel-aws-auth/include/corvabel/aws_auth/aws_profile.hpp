#pragma once

// One AWS profile as the shared files describe it, with its kind of sign-in.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <platform/json/value.hpp>
#include <platform/json/writer.hpp>

namespace corvabel::aws_auth {

enum class AwsProfileType : std::uint8_t { sso, standard };

// How a profile signs in; the order is the wire order.
enum class AuthKind : std::uint8_t { sso, access, mfa, local, login };

[[nodiscard]] std::string_view json_name(AwsProfileType type) noexcept;
[[nodiscard]] std::string_view json_name(AuthKind kind) noexcept;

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

// The kind of a profile that is not local, decided by its credential root:
// sso (type sso or an SSO start URL), else mfa, else login, else access.
[[nodiscard]] AuthKind auth_kind_of_root(const AwsProfile& root) noexcept;

// Fourteen snake_case keys in fixed order; absent texts as null.
void to_json(platform::json::Writer& w, const AwsProfile& profile);
void to_json(platform::json::Writer& w, AwsProfileType type);
void to_json(platform::json::Writer& w, AuthKind kind);

}  // namespace corvabel::aws_auth
