#include "corvabel/aws_auth/aws_profile.hpp"

namespace corvabel::aws_auth {

std::string_view json_name(AwsProfileType type) noexcept { return type == AwsProfileType::sso ? "sso" : "standard"; }

std::string_view json_name(AuthKind kind) noexcept {
  switch (kind) {
    case AuthKind::sso: return "sso";
    case AuthKind::access: return "access";
    case AuthKind::mfa: return "mfa";
    case AuthKind::local: return "local";
    case AuthKind::login: return "login";
  }
  return "access";
}

AuthKind auth_kind_of_root(const AwsProfile& root) noexcept {
  if (root.profile_type == AwsProfileType::sso || root.sso_start_url) return AuthKind::sso;
  if (root.mfa_serial) return AuthKind::mfa;
  if (root.login_session) return AuthKind::login;
  return AuthKind::access;
}

void to_json(platform::json::Writer& w, AwsProfileType type) { w.write(json_name(type)); }
void to_json(platform::json::Writer& w, AuthKind kind) { w.write(json_name(kind)); }

void to_json(platform::json::Writer& w, const AwsProfile& p) {
  w.begin_object();
  w.member("name", p.name);
  w.member("profile_type", p.profile_type);
  w.member("sso_start_url", p.sso_start_url);
  w.member("sso_region", p.sso_region);
  w.member("sso_account_id", p.sso_account_id);
  w.member("sso_role_name", p.sso_role_name);
  w.member("sso_session_name", p.sso_session_name);
  w.member("region", p.region);
  w.member("role_arn", p.role_arn);
  w.member("source_profile", p.source_profile);
  w.member("mfa_serial", p.mfa_serial);
  w.member("login_session", p.login_session);
  w.member("auth_kind", p.auth_kind);
  w.member("endpoint_url", p.endpoint_url);
  w.end_object();
}

}  // namespace corvabel::aws_auth
