#pragma once

#include <expected>
#include <memory>
#include <string>

#include "platform/async/task.hpp"
#include "platform/aws/credentials.hpp"
#include "platform/aws/provider_error.hpp"

namespace platform::aws {

using CredentialsResult = std::expected<Credentials, std::shared_ptr<const CredentialsError>>;

// Supplies credentials for signing; asked once per call.
class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  virtual async::Task<CredentialsResult> provide_credentials() = 0;
  // For diagnostics only; never shows a secret.
  virtual std::string debug_text() const = 0;
};

using CredentialsProviderPtr = std::shared_ptr<CredentialsProvider>;

// Always the same credentials.
class StaticCredentialsProvider final : public CredentialsProvider {
 public:
  explicit StaticCredentialsProvider(Credentials credentials) : credentials_(std::move(credentials)) {}
  async::Task<CredentialsResult> provide_credentials() override;
  std::string debug_text() const override;

 private:
  Credentials credentials_;
};

// AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and AWS_SESSION_TOKEN, read at
// each request; "not loaded" when the pair is incomplete.
class EnvironmentCredentialsProvider final : public CredentialsProvider {
 public:
  async::Task<CredentialsResult> provide_credentials() override;
  std::string debug_text() const override { return "EnvironmentCredentialsProvider"; }
};

}  // namespace platform::aws
