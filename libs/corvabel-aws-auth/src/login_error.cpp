/*
 * Gives sign-in errors their user-facing text and checks whether a session identity is an AWS ARN
 * of an accepted kind. The check works on the text alone: it splits off the parts, tests the fixed
 * ones, then counts the segments of the resource and applies the rules for `iam` or `sts`. Nothing
 * is trimmed, so surrounding white space makes an identity invalid.
 */
#include "corvabel/aws_auth/login/error.hpp"

#include <array>
#include <cstddef>

namespace corvabel::aws_auth::login {

// The views point at string literals and stay valid for the life of the program. The switch has no
// default, so a compiler can warn when a new enumerator lacks a text; the return after it serves
// values outside the enumeration.
std::string_view message(LoginError error) noexcept {
  switch (error) {
    case LoginError::UnsupportedRegion:
      return "Use a supported commercial AWS region for AWS Login.";
    case LoginError::InvalidSession:
      return "This Login profile has an invalid session identity.";
    case LoginError::CallbackUnavailable:
      return "The browser callback could not start. Use a code instead.";
    case LoginError::IncompleteCode:
      return "Paste the complete authorization code displayed by AWS.";
    case LoginError::StateMismatch:
      return "The authorization code belongs to a different sign-in attempt. Start again.";
    case LoginError::InvalidCallback:
      return "The browser callback was invalid.";
    case LoginError::Denied:
      return "AWS sign-in was denied or cancelled.";
    case LoginError::ServiceUnreachable:
      return "AWS sign-in could not reach the service. Check your connection and retry.";
    case LoginError::CodeRejected:
      return "AWS rejected the authorization code. Start again and check your SignInLocalDevelopmentAccess "
             "permissions.";
    case LoginError::InvalidResponse:
      return "AWS returned an invalid sign-in response.";
    case LoginError::IdentityUnverified:
      return "The signed-in identity could not be verified.";
    case LoginError::IdentityMismatch:
      return "Sign in with the identity configured for this Login profile.";
    case LoginError::CacheWrite:
      return "The Login session cache could not be saved.";
    case LoginError::Inactive:
      return "This sign-in attempt is no longer active. Start again.";
    case LoginError::NotFound:
      return "This sign-in attempt was not found. Start again.";
  }
  return "AWS sign-in failed.";
}

std::ostream& operator<<(std::ostream& out, LoginError error) { return out << message(error); }

namespace login_session_detail {

bool resource_char_allowed(unsigned char c) noexcept {
  // Control characters (white space among them) and ':' never appear in an
  // identity's resource; other bytes, non-ASCII ones too, may.
  return c > 31 && c != 127 && c != ' ' && c != ':';
}

}  // namespace login_session_detail

bool valid_session(std::string_view text) noexcept {
  // Six parts; the sixth is the rest of the text (it cannot hold ':').
  std::array<std::string_view, 6> parts{};
  std::string_view rest = text;
  // `arn:aws:iam::123456789012:user/dev` splits into `arn`, `aws`, `iam`, an empty region, the
  // account number and `user/dev`. Fewer than five colons fail here.
  for (std::size_t i = 0; i < 5; ++i) {
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos) {
      return false;
    }
    parts[i] = rest.substr(0, colon);
    rest.remove_prefix(colon + 1);
  }
  parts[5] = rest;
  // Only the `aws` partition passes, so `aws-cn` is refused, and the region part has to be empty.
  if (parts[0] != "arn" || parts[1] != "aws" || !parts[3].empty()) {
    return false;
  }
  if (parts[4].size() != 12) {
    return false;
  }
  for (const char c : parts[4]) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  const std::string_view resource = parts[5];
  for (const char c : resource) {
    // As unsigned values, the bytes of non-ASCII characters count as 128 and up. As signed ones
    // they would be negative and fail the test against 31.
    if (!login_session_detail::resource_char_allowed(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  std::string_view first;
  std::size_t further = 0;
  std::string_view segments = resource;
  bool at_first = true;
  while (true) {
    const auto slash = segments.find('/');
    const std::string_view segment = segments.substr(0, slash);
    // Refuses an empty resource as well as `user/` and `user//dev`.
    if (segment.empty()) {
      return false;
    }
    if (at_first) {
      first = segment;
      at_first = false;
    } else {
      ++further;
    }
    if (slash == std::string_view::npos) {
      break;
    }
    segments.remove_prefix(slash + 1);
  }
  // `further` counts the segments after the first. `root` must stand alone, while `user/team/dev`,
  // with two, is accepted because a user may have a path.
  if (parts[2] == "iam") {
    return (first == "root" && further == 0) || (first == "user" && further >= 1);
  }
  if (parts[2] == "sts") {
    // An assumed role needs both a role and a session name: `assumed-role/Admin/dev` has two
    // further segments and passes, `assumed-role/Admin` does not.
    return (first == "federated-user" && further >= 1) || (first == "assumed-role" && further >= 2);
  }
  return false;
}

}  // namespace corvabel::aws_auth::login
