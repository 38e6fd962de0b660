#pragma once

// The protocol pieces of the AWS console sign-in: an OAuth 2.0 authorisation
// code grant with PKCE against the regional sign-in endpoint. A flow owns one
// `Secrets`; the code comes back to a loopback listener (browser mode) or as
// text the user pastes (code mode).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <corvabel/aws_auth/login/error.hpp>
#include <corvabel/aws_tracing/credential_payloads.hpp>
#include <platform/base/error.hpp>
#include <platform/base/secret_string.hpp>

namespace corvabel::aws_auth::login {

using LoginAuthorizationMode = corvabel::aws_tracing::LoginAuthorizationMode;

// "https://{region}.signin.aws.amazon.com", or the "signin" base of the test
// endpoint table when one is loaded.
[[nodiscard]] std::string signin_endpoint(std::string_view region);

// `text` without leading and trailing Unicode white space.
[[nodiscard]] std::string_view trim_white_space(std::string_view text) noexcept;

// Whether `region` is a commercial region the sign-in accepts.
[[nodiscard]] bool supported_region(std::string_view region) noexcept;

// The client id of the flow's mode.
[[nodiscard]] std::string_view client_id(LoginAuthorizationMode mode) noexcept;

// The per-flow secrets. The verifier and the DPoP key are wiped when the
// value is dropped.
class Secrets {
 public:
  [[nodiscard]] static std::expected<Secrets, LoginError> create(std::string_view region, LoginAuthorizationMode mode,
                                                                 std::string redirect_uri);

  // The URL the browser opens.
  [[nodiscard]] std::string authorization_url() const;
  [[nodiscard]] const std::string& state() const noexcept { return state_; }
  [[nodiscard]] const platform::base::SecretString& verifier() const noexcept { return verifier_; }
  [[nodiscard]] const std::string& redirect_uri() const noexcept { return redirect_uri_; }
  [[nodiscard]] const std::string& token_url() const noexcept { return token_url_; }
  // The DPoP private key: the 32-byte big-endian P-256 scalar.
  [[nodiscard]] const platform::base::SecretString& dpop_key() const noexcept { return dpop_key_; }
  [[nodiscard]] LoginAuthorizationMode mode() const noexcept { return mode_; }

 private:
  Secrets() = default;

  platform::base::SecretString verifier_;
  std::string state_;
  std::string redirect_uri_;
  std::string token_url_;
  platform::base::SecretString dpop_key_;
  LoginAuthorizationMode mode_ = LoginAuthorizationMode::browser;
};

// base64url (no padding) of the SHA-256 digest of the verifier.
[[nodiscard]] std::string code_challenge(std::string_view verifier);

// application/x-www-form-urlencoded form of one name or value.
[[nodiscard]] std::string form_encode(std::string_view text);

// Reads a form-encoded query and gives its code when the state matches.
[[nodiscard]] std::expected<platform::base::SecretString, LoginError> parse_pairs(std::string_view query,
                                                                                  std::string_view expected_state);

// Reads the request target of the browser's callback request.
[[nodiscard]] std::expected<platform::base::SecretString, LoginError> parse_callback(std::string_view target,
                                                                                     std::string_view expected_state);

// Reads a pasted code: the base64 form of a query "code=...&state=...".
[[nodiscard]] std::expected<platform::base::SecretString, LoginError> parse_manual_code(
    std::string_view text, std::string_view expected_state);

// The DPoP proof (a compact JWS, ES256) for a POST to the flow's token URL,
// made fresh for every request: a new "jti" and the current "iat".
[[nodiscard]] std::expected<std::string, LoginError> dpop(const Secrets& secrets);

// The same with the time and id given, and the key and URL apart from a
// flow: the renewal of a cached session signs with the stored key.
[[nodiscard]] std::expected<std::string, LoginError> dpop_proof(std::string_view private_scalar,
                                                                std::string_view token_url, std::int64_t iat,
                                                                std::string_view jti);

// The public half of a DPoP key as a JWK member text:
// {"kty":"EC","crv":"P-256","x":...,"y":...}.
[[nodiscard]] std::expected<std::string, LoginError> dpop_jwk(std::string_view private_scalar);

// The token request body: compact JSON of "clientId", "grantType"
// ("authorization_code"), "code", "codeVerifier" and "redirectUri".
[[nodiscard]] platform::base::SecretString token_request_body(const Secrets& secrets,
                                                              const platform::base::SecretString& code);

// The temporary keys of a token reply. The key texts and the tokens are
// wiped when dropped; the token type is not secret.
struct AccessToken {
  platform::base::SecretString access_key_id;
  platform::base::SecretString secret_access_key;
  platform::base::SecretString session_token;
};

struct Tokens {
  AccessToken access_token;
  std::string token_type;
  std::int64_t expires_in = 0;
  platform::base::SecretString refresh_token;
  platform::base::SecretString id_token;
};

// Reads a token reply: one JSON object with the five members (others
// skipped); a missing, repeated or mistyped member is an error.
[[nodiscard]] std::expected<Tokens, platform::base::Error> read_tokens(std::string_view body);

}  // namespace corvabel::aws_auth::login
