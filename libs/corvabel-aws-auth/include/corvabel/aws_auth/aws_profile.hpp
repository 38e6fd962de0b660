#pragma once

// One AWS profile as the shared files describe it, with its kind of sign-in.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <corvabel/aws_tracing/credential_payloads.hpp>

namespace corvabel::aws_auth {

// The profile record is shared with the sign-in payloads of the error-tracing
// library; it is defined there once, with its JSON form (fourteen snake_case
// keys in fixed order, absent texts as null).
using aws_tracing::AuthKind;
using aws_tracing::AwsProfile;
using aws_tracing::AwsProfileType;
using aws_tracing::json_name;
using aws_tracing::to_json;

// The kind of a profile that is not local, decided by its credential root:
// sso (type sso or an SSO start URL), else mfa, else login, else access.
[[nodiscard]] AuthKind auth_kind_of_root(const AwsProfile& root) noexcept;

}  // namespace corvabel::aws_auth
