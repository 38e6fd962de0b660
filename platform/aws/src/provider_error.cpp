/*
 * Formats credential and token provider failures as one line, such as "token not loaded: no
 * cache", by joining the subject, the text for the failure kind and the stored message.
 */
#include "platform/aws/provider_error.hpp"

#include <fmt/format.h>

namespace platform::aws {

namespace {
const char* provider_kind_text(ProviderFailureKind kind) {
  switch (kind) {
    case ProviderFailureKind::not_loaded:
      return "not loaded";
    case ProviderFailureKind::provider_timed_out:
      return "provider timed out";
    case ProviderFailureKind::invalid_configuration:
      return "invalid configuration";
    case ProviderFailureKind::provider_error:
      return "provider error";
    case ProviderFailureKind::unhandled:
      return "unhandled";
  }
  // Reached when kind holds a value outside the listed enumerators, which a cast can produce.
  return "unhandled";
}
}  // namespace

std::string CredentialsError::display_text() const {
  return fmt::format("credentials {}: {}", provider_kind_text(kind_), message_);
}

std::string TokenError::display_text() const {
  return fmt::format("token {}: {}", provider_kind_text(kind_), message_);
}

}  // namespace platform::aws
