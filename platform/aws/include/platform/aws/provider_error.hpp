#pragma once

#include <string>

#include "platform/aws/error_chain.hpp"

namespace platform::aws {

// The five ways a credentials or token provider can fail, in this order.
enum class ProviderFailureKind { not_loaded, provider_timed_out, invalid_configuration, provider_error, unhandled };

// What every provider failure carries: its kind, the provider's own message
// and the cause, if any.
class ProviderError : public ChainError {
 public:
  ProviderError(ProviderFailureKind kind, std::string message, ChainErrorPtr source = nullptr)
      : kind_(kind), message_(std::move(message)), source_(std::move(source)) {}
  ProviderFailureKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  const ChainError* source() const override { return source_.get(); }

 protected:
  ProviderFailureKind kind_;
  std::string message_;
  ChainErrorPtr source_;
};

// A credentials provider failed. Its text is the provider's own message,
// which must never contain a secret; the cause (e.g. the STS call a role
// provider made) is kept as the source.
class CredentialsError final : public ProviderError {
 public:
  using ProviderError::ProviderError;
  std::string display_text() const override;
};

// A bearer-token provider failed; the same cases as credentials.
class TokenError final : public ProviderError {
 public:
  using ProviderError::ProviderError;
  std::string display_text() const override;
};

}  // namespace platform::aws
