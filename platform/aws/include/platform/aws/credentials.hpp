#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/secret_string.hpp"

namespace platform::aws {

// AWS credentials. The secret key and the session token are secrets that
// wipe themselves; no printing of a Credentials shows them.
class Credentials {
 public:
  Credentials() = default;
  Credentials(std::string access_key_id, std::string secret_access_key,
              std::optional<std::string> session_token = std::nullopt,
              std::optional<std::chrono::system_clock::time_point> expiry = std::nullopt,
              std::string provider_name = "static");

  const std::string& access_key_id() const { return access_key_id_; }
  std::string_view secret_access_key() const { return secret_access_key_.expose(); }
  std::optional<std::string_view> session_token() const;
  const std::optional<std::chrono::system_clock::time_point>& expiry() const { return expiry_; }
  const std::string& provider_name() const { return provider_name_; }

  // For diagnostics: the provider and the access key id only.
  std::string debug_text() const;

 private:
  std::string access_key_id_;
  base::SecretString secret_access_key_;
  std::optional<base::SecretString> session_token_;
  std::optional<std::chrono::system_clock::time_point> expiry_;
  std::string provider_name_;
};

}  // namespace platform::aws
