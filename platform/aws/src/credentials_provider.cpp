/*
 * Supplies credentials either from a fixed value or from the process environment, which is read
 * again on every request. Both finish without suspending.
 */
#include "platform/aws/credentials_provider.hpp"

#include <cstdlib>

namespace platform::aws {

async::Task<CredentialsResult> StaticCredentialsProvider::provide_credentials() {
  CredentialsResult result = credentials_;
  co_return result;
}

std::string StaticCredentialsProvider::debug_text() const {
  return "StaticCredentialsProvider { " + credentials_.debug_text() + " }";
}

async::Task<CredentialsResult> EnvironmentCredentialsProvider::provide_credentials() {
  const char* key = std::getenv("AWS_ACCESS_KEY_ID");
  const char* secret = std::getenv("AWS_SECRET_ACCESS_KEY");
  const char* token = std::getenv("AWS_SESSION_TOKEN");
  // A variable set to the empty string counts as unset, and one half of the pair without the other
  // is reported as not loaded.
  if (!key || !*key || !secret || !*secret) {
    CredentialsResult missing = std::unexpected(
        std::make_shared<const CredentialsError>(ProviderFailureKind::not_loaded, "environment variables not set"));
    co_return missing;
  }
  std::optional<std::string> session;
  if (token && *token) session = std::string(token);
  // Environment credentials carry no expiry, and an empty token was left out above.
  CredentialsResult result = Credentials(key, secret, std::move(session), std::nullopt, "Environment");
  co_return result;
}

}  // namespace platform::aws
