#pragma once

// The one failure type of the AWS sign-in flow. Every case carries a fixed
// sentence for the user: the flow registry stores it as the flow's error,
// events carry it and the sign-in commands return it to the front end.

#include <cstdint>
#include <ostream>
#include <string_view>

namespace corvabel::aws_auth::login {

enum class LoginError : std::uint8_t {
  UnsupportedRegion,
  InvalidSession,
  CallbackUnavailable,
  IncompleteCode,
  StateMismatch,
  InvalidCallback,
  Denied,
  ServiceUnreachable,
  CodeRejected,
  InvalidResponse,
  IdentityUnverified,
  IdentityMismatch,
  CacheWrite,
  Inactive,
  NotFound,
};

// The user-facing sentence of `error`, with its final full stop.
[[nodiscard]] std::string_view message(LoginError error) noexcept;

std::ostream& operator<<(std::ostream& out, LoginError error);

// Whether `text` is an IAM or STS ARN of the commercial partition naming a
// root user, an IAM user, a federated user or an assumed-role session: the
// identities a sign-in session may be bound to. The caller trims first.
[[nodiscard]] bool valid_session(std::string_view text) noexcept;

}  // namespace corvabel::aws_auth::login
