/*
 * Holds one set of AWS credentials and describes it without revealing the secrets. The secret key
 * and session token sit in wrappers that must be opened explicitly.
 */
#include "platform/aws/credentials.hpp"

namespace platform::aws {

Credentials::Credentials(std::string access_key_id, std::string secret_access_key,
                         std::optional<std::string> session_token,
                         std::optional<std::chrono::system_clock::time_point> expiry, std::string provider_name)
    : access_key_id_(std::move(access_key_id)),
      secret_access_key_(std::move(secret_access_key)),
      expiry_(expiry),
      provider_name_(std::move(provider_name)) {
  // An empty but present token is kept as present; callers drop empty ones beforehand if they mean
  // "none".
  if (session_token) session_token_.emplace(std::move(*session_token));
}

std::optional<std::string_view> Credentials::session_token() const {
  if (!session_token_) return std::nullopt;
  return session_token_->expose();
}

std::string Credentials::debug_text() const {
  // The access key id is printed in full; the token is mentioned only when there is one.
  return "Credentials { provider_name: \"" + provider_name_ + "\", access_key_id: \"" + access_key_id_ +
         "\", secret_access_key: \"** redacted **\"" + (session_token_ ? ", session_token: \"** redacted **\"" : "") +
         " }";
}

}  // namespace platform::aws
