/*
 * Writes the profile, identity, session and sign-in payloads as JSON and renders a profile as one
 * line of text for diagnostics. Enum values are turned into names through tables indexed by their
 * number, and the object writers rely on those enum writers for their members. Only the login
 * authorization mode is also read back, by searching the table that writes it. No state is kept,
 * and each function works on its argument alone.
 */
#include "corvabel/aws_tracing/credential_payloads.hpp"

#include <array>

namespace corvabel::aws_tracing {
namespace json = platform::json;
namespace {

// In this and the following tables, the position is the enumerator's numeric value, so "slowDown"
// in kPollStatuses belongs to value 1. Reordering an enum without its table would silently change
// the names that are written.
constexpr std::array<std::string_view, 2> kProfileTypes = {"sso", "standard"};
constexpr std::array<std::string_view, 5> kAuthKinds = {"sso", "access", "mfa", "local", "login"};
constexpr std::array<std::string_view, 3> kOutcomes = {"usable", "signInRequired", "unavailable"};
constexpr std::array<std::string_view, 6> kPollStatuses = {"pending", "slowDown", "signedIn",
                                                           "denied",  "expired",  "failed"};
constexpr std::array<std::string_view, 2> kModes = {"browser", "code"};
constexpr std::array<std::string_view, 8> kPhases = {"waiting",   "exchanging", "verifying", "persisting",
                                                     "succeeded", "failed",     "cancelled", "timedOut"};

// The table size is deduced, so one lookup serves enums of different lengths. The index is not
// checked: the value must be a real enumerator with an entry in the table.
template <std::size_t N, class E>
std::string_view name_of(const std::array<std::string_view, N>& names, E value) {
  return names[static_cast<std::size_t>(value)];
}

}  // namespace

std::string_view json_name(AwsProfileType value) noexcept { return name_of(kProfileTypes, value); }
std::string_view json_name(AuthKind value) noexcept { return name_of(kAuthKinds, value); }
std::string_view json_name(SsoSessionOutcome value) noexcept { return name_of(kOutcomes, value); }
std::string_view json_name(SsoLoginPollStatus value) noexcept { return name_of(kPollStatuses, value); }
std::string_view json_name(LoginAuthorizationMode value) noexcept { return name_of(kModes, value); }
std::string_view json_name(LoginFlowPhase value) noexcept { return name_of(kPhases, value); }

void to_json(json::Writer& w, AwsProfileType value) { w.string(json_name(value)); }
void to_json(json::Writer& w, AuthKind value) { w.string(json_name(value)); }
void to_json(json::Writer& w, SsoSessionOutcome value) { w.string(json_name(value)); }
void to_json(json::Writer& w, SsoLoginPollStatus value) { w.string(json_name(value)); }
void to_json(json::Writer& w, LoginAuthorizationMode value) { w.string(json_name(value)); }
void to_json(json::Writer& w, LoginFlowPhase value) { w.string(json_name(value)); }

// The member names are snake_case, unlike the camelCase names in the sign-in payloads further
// down. They are part of the JSON form, so unifying the styles would break its readers.
void to_json(json::Writer& w, const AwsProfile& p) {
  w.begin_object()
      .member("name", p.name)
      .member("profile_type", p.profile_type)
      .member("sso_start_url", p.sso_start_url)
      .member("sso_region", p.sso_region)
      .member("sso_account_id", p.sso_account_id)
      .member("sso_role_name", p.sso_role_name)
      .member("sso_session_name", p.sso_session_name)
      .member("region", p.region)
      .member("role_arn", p.role_arn)
      .member("source_profile", p.source_profile)
      .member("mfa_serial", p.mfa_serial)
      .member("login_session", p.login_session)
      .member("auth_kind", p.auth_kind)
      .member("endpoint_url", p.endpoint_url)
      .end_object();
}

void to_json(json::Writer& w, const CallerIdentity& c) {
  w.begin_object().member("user_id", c.user_id).member("account", c.account).member("arn", c.arn).end_object();
}

void to_json(json::Writer& w, const AccountInfo& a) {
  w.begin_object().member("account_name", a.account_name).member("account_id", a.account_id).end_object();
}

// The status holds both sides of a check, the identity and the failure. No rule between them and
// is_valid is enforced here; the members are written as the caller set them.
void to_json(json::Writer& w, const NonSsoStatus& s) {
  w.begin_object()
      .member("is_valid", s.is_valid)
      .member("mfa_serial", s.mfa_serial)
      .member("error", s.error)
      .member("expires_at", s.expires_at)
      .member("failure", s.failure)
      .member("identity", s.identity)
      .end_object();
}

void to_json(json::Writer& w, const SsoSessionStatus& s) {
  w.begin_object()
      .member("is_valid", s.is_valid)
      .member("outcome", s.outcome)
      .member("token_expires_at", s.token_expires_at)
      .member("renewable", s.renewable)
      .member("accounts", s.accounts)
      .member("failure", s.failure)
      .end_object();
}

// The client secret and device code are written with their real values, because no redaction takes
// place in this writer. Text meant for logs has to go through redact_sensitive_json or leave this
// payload out.
void to_json(json::Writer& w, const StartSsoLoginResponse& r) {
  w.begin_object()
      .member("clientId", r.client_id)
      .member("clientSecret", r.client_secret)
      .member("verificationUri", r.verification_uri)
      .member("deviceCode", r.device_code)
      .member("userCode", r.user_code)
      .member("expiresAt", r.expires_at)
      .member("registrationExpiresAt", r.registration_expires_at)
      .end_object();
}

void to_json(json::Writer& w, const PollSsoLoginResponse& r) {
  w.begin_object().member("status", r.status).member("error", r.error).end_object();
}

void to_json(json::Writer& w, const CompleteSsoLoginResponse& r) {
  w.begin_object().member("tokenExpiresAt", r.token_expires_at).member("renewable", r.renewable).end_object();
}

void to_json(json::Writer& w, const LoginFlowStatus& s) {
  w.begin_object()
      .member("flowId", s.flow_id)
      .member("mode", s.mode)
      .member("phase", s.phase)
      .member("expiresAt", s.expires_at)
      .member("error", s.error)
      .end_object();
}

// The flow is nested as its own object under "flow", with the authorization URL beside it, so the
// flow part has the same form as a LoginFlowStatus written alone.
void to_json(json::Writer& w, const StartLoginResponse& r) {
  w.begin_object().member("flow", r.flow).member("authorizationUrl", r.authorization_url).end_object();
}

json::ReadResult from_json(const json::Value& v, LoginAuthorizationMode& out) {
  const std::string* text = v.if_string();
  if (text == nullptr) return std::unexpected(json::invalid_type(v, "a string"));
  // The match is exact, including case: "browser" gives value 0 and "code" gives value 1, while
  // "Browser" is refused with the list of accepted names.
  for (std::size_t i = 0; i < kModes.size(); ++i) {
    if (kModes[i] == *text) {
      // This is the only place that assigns out, so a value of the wrong type or an unknown name
      // leaves the caller's mode unchanged.
      out = static_cast<LoginAuthorizationMode>(i);
      return {};
    }
  }
  return std::unexpected(json::unknown_variant(*text, kModes, v.source_offset()));
}

// Shows the same members in the same order as the profile's JSON writer, so a member added there
// needs a line here as well. Values are neither quoted nor escaped, and an absent one reads None,
// which looks the same as a member whose text is "None".
std::string diagnostic_text(const AwsProfile& p) {
  std::string out = "AwsProfile { ";
  const auto add = [&out](std::string_view name, std::string_view value) {
    out += name;
    out += ": ";
    out += value;
    out += ", ";
  };
  const auto opt = [&add](std::string_view name, const std::optional<std::string>& value) {
    add(name, value ? std::string_view(*value) : std::string_view("None"));
  };
  add("name", p.name);
  add("profile_type", json_name(p.profile_type));
  opt("sso_start_url", p.sso_start_url);
  opt("sso_region", p.sso_region);
  opt("sso_account_id", p.sso_account_id);
  opt("sso_role_name", p.sso_role_name);
  opt("sso_session_name", p.sso_session_name);
  opt("region", p.region);
  opt("role_arn", p.role_arn);
  opt("source_profile", p.source_profile);
  opt("mfa_serial", p.mfa_serial);
  opt("login_session", p.login_session);
  add("auth_kind", json_name(p.auth_kind));
  opt("endpoint_url", p.endpoint_url);
  // Removes the ", " left after the last member; the name is always added, so there are at least
  // two characters to remove.
  out.resize(out.size() - 2);
  out += " }";
  return out;
}

}  // namespace corvabel::aws_tracing
