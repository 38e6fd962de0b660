/*
 * Declares the shapes and the client for asking STS who the caller is and for obtaining temporary
 * credentials. The three credential calls differ in their proof: the configured identity with an
 * optional MFA code, the same identity taking on a role, or a web identity token. Each reply wraps
 * its keys in TemporaryCredentials, and each call gives a task that ends in an Outcome with the
 * reply or a CallFailure. The client's one member is a shared, constant runtime.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "platform/async/task.hpp"
#include "platform/aws/call_failure.hpp"
#include "platform/aws/client_config.hpp"
#include "platform/aws/client_runtime.hpp"
#include "platform/aws/credentials.hpp"
#include "platform/base/secret_string.hpp"

namespace platform::aws::sts {

template <class T>
using Outcome = std::expected<T, CallFailure>;

struct GetCallerIdentityResponse {
  std::optional<std::string> user_id{};
  std::optional<std::string> account{};
  std::optional<std::string> arn{};
  std::optional<std::string> request_id{};
};

struct AssumedRoleUser {
  std::string assumed_role_id{};
  std::string arn{};
};

// Temporary credentials as STS returns them; `credentials` carries the
// expiry, and the provider name "sts".
struct TemporaryCredentials {
  Credentials credentials{};
  std::string expiration_text{};  // RFC 3339, as sent
};

// With no member set this asks for a plain session; for MFA, serial_number and token_code belong
// together, as the code is checked against that device.
struct GetSessionTokenRequest {
  std::optional<std::int32_t> duration_seconds{};
  std::optional<std::string> serial_number{};  // the MFA device
  std::optional<std::string> token_code{};     // the MFA code
};
struct GetSessionTokenResponse {
  std::optional<TemporaryCredentials> credentials{};
  std::optional<std::string> request_id{};
};

struct AssumeRoleRequest {
  std::string role_arn{};
  std::string role_session_name{};
  std::optional<std::int32_t> duration_seconds{};
  std::optional<std::string> external_id{};
  std::optional<std::string> policy{};
  // This and token_code form the same MFA pair as in GetSessionTokenRequest.
  std::optional<std::string> serial_number{};
  std::optional<std::string> token_code{};
  std::optional<std::string> source_identity{};
};
// The members are optional even on success, so check credentials before using them.
struct AssumeRoleResponse {
  std::optional<TemporaryCredentials> credentials{};
  std::optional<AssumedRoleUser> assumed_role_user{};
  std::optional<std::int32_t> packed_policy_size{};
  std::optional<std::string> source_identity{};
  std::optional<std::string> request_id{};
};

// Sent unsigned: the web identity token is the proof.
struct AssumeRoleWithWebIdentityRequest {
  std::string role_arn{};
  std::string role_session_name{};
  // A SecretString, unlike the plain strings around it, because whoever holds the token can use it
  // as proof.
  base::SecretString web_identity_token{};
  std::optional<std::string> provider_id{};
  std::optional<std::int32_t> duration_seconds{};
  std::optional<std::string> policy{};
};
struct AssumeRoleWithWebIdentityResponse {
  std::optional<TemporaryCredentials> credentials{};
  std::optional<AssumedRoleUser> assumed_role_user{};
  std::optional<std::string> subject_from_web_identity_token{};
  std::optional<std::string> provider{};
  std::optional<std::string> audience{};
  std::optional<std::string> source_identity{};
  std::optional<std::string> request_id{};
};

// The STS client (AWS Query protocol, XML replies, regional endpoints).
class StsClient {
 public:
  explicit StsClient(ClientConfig config);

  static ServiceInfo service_info();
  const ClientConfig& config() const { return runtime_->config(); }

  async::Task<Outcome<GetCallerIdentityResponse>> get_caller_identity() const;
  async::Task<Outcome<GetSessionTokenResponse>> get_session_token(GetSessionTokenRequest request) const;
  async::Task<Outcome<AssumeRoleResponse>> assume_role(AssumeRoleRequest request) const;
  async::Task<Outcome<AssumeRoleWithWebIdentityResponse>> assume_role_with_web_identity(
      AssumeRoleWithWebIdentityRequest request) const;

 private:
  // Constant and shared, so copying a client is cheap and the copies use one runtime.
  std::shared_ptr<const ClientRuntime> runtime_;
};

}  // namespace platform::aws::sts
