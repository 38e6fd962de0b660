#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/task.hpp"
#include "platform/aws/call_failure.hpp"
#include "platform/aws/client_config.hpp"
#include "platform/aws/client_runtime.hpp"
#include "platform/base/secret_string.hpp"

namespace platform::aws::sso_oidc {

template <class T>
using Outcome = std::expected<T, CallFailure>;

struct RegisterClientRequest {
  std::string client_name{};
  std::string client_type{};  // "public"
  std::optional<std::vector<std::string>> scopes{};
};
struct RegisterClientResponse {
  std::optional<std::string> client_id{};
  std::optional<base::SecretString> client_secret{};
  std::int64_t client_id_issued_at = 0;
  std::int64_t client_secret_expires_at = 0;  // Unix seconds; 0 when absent
  std::optional<std::string> request_id{};
};

struct StartDeviceAuthorizationRequest {
  std::string client_id{};
  base::SecretString client_secret{};
  std::string start_url{};
};
struct StartDeviceAuthorizationResponse {
  std::optional<std::string> device_code{};
  std::optional<std::string> user_code{};
  std::optional<std::string> verification_uri{};
  std::optional<std::string> verification_uri_complete{};
  std::int32_t expires_in = 0;
  std::int32_t interval = 0;
  std::optional<std::string> request_id{};
};

struct CreateTokenRequest {
  std::string client_id{};
  base::SecretString client_secret{};
  std::string grant_type{};  // "urn:ietf:params:oauth:grant-type:device_code", "refresh_token", ...
  std::optional<std::string> device_code{};
  std::optional<base::SecretString> refresh_token{};
  std::optional<std::string> code{};
  std::optional<std::vector<std::string>> scope{};
  std::optional<std::string> redirect_uri{};
  std::optional<std::string> code_verifier{};
};
struct CreateTokenResponse {
  std::optional<base::SecretString> access_token{};
  std::optional<std::string> token_type{};
  std::int32_t expires_in = 0;  // 0 when the service sends none
  std::optional<base::SecretString> refresh_token{};
  std::optional<base::SecretString> id_token{};
  std::optional<std::string> request_id{};
};

// The SSO OIDC client (REST-JSON, host oidc.{region}..., not signed). Its
// error codes are exception names ("AuthorizationPendingException",
// "SlowDownException", "InvalidGrantException", ...), also when a reply
// carries only the OAuth error ("authorization_pending"); the message is the
// reply's "error_description" when it has no "message".
class SsoOidcClient {
 public:
  explicit SsoOidcClient(ClientConfig config);

  static ServiceInfo service_info();
  const ClientConfig& config() const { return runtime_->config(); }

  async::Task<Outcome<RegisterClientResponse>> register_client(RegisterClientRequest request) const;
  async::Task<Outcome<StartDeviceAuthorizationResponse>> start_device_authorization(
      StartDeviceAuthorizationRequest request) const;
  async::Task<Outcome<CreateTokenResponse>> create_token(CreateTokenRequest request) const;

 private:
  std::shared_ptr<const ClientRuntime> runtime_;
};

// "authorization_pending" → "AuthorizationPendingException"; other texts unchanged.
std::string oidc_exception_name(std::string_view oauth_error);

}  // namespace platform::aws::sso_oidc
