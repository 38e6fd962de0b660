/*
 * Ranks a root profile's settings to pick its sign-in kind: SSO, MFA device, login session, else
 * plain access.
 */
#include "corvabel/aws_auth/aws_profile.hpp"

namespace corvabel::aws_auth {

AuthKind auth_kind_of_root(const AwsProfile& root) noexcept {
  if (root.profile_type == AwsProfileType::sso || root.sso_start_url) return AuthKind::sso;
  if (root.mfa_serial) return AuthKind::mfa;
  if (root.login_session) return AuthKind::login;
  return AuthKind::access;
}

}  // namespace corvabel::aws_auth
