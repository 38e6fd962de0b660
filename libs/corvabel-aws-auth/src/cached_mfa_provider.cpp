/*
 * Serves temporary keys from the MFA session cache and files new ones there. cache_sts_credentials
 * writes the record; provide_credentials only reads it, so it never asks for a code or calls STS
 * itself. The two meet in the file, so both must be given the same profile name.
 */
#include "corvabel/aws_auth/cached_mfa_provider.hpp"

#include <fmt/format.h>

namespace corvabel::aws_auth {

namespace aws = platform::aws;

CachedMfaProvider::CachedMfaProvider(std::string root_profile, MfaCache cache)
    : root_profile_(std::move(root_profile)), cache_(std::make_shared<const MfaCache>(std::move(cache))) {}

platform::async::Task<aws::CredentialsResult> CachedMfaProvider::provide_credentials() {
  auto loaded = cache_->load(root_profile_);
  if (loaded && *loaded) co_return std::move(**loaded);
  // A miss is no fault: not_loaded keeps it apart from a cache that could not be read, which gives
  // provider_error below.
  if (loaded) {
    co_return std::unexpected(
        std::make_shared<const aws::CredentialsError>(aws::ProviderFailureKind::not_loaded, "MFA cache miss"));
  }
  std::string text;
  switch (loaded.error().kind) {
    case CacheErrorKind::no_home_directory:
      text = "home directory not found for MFA cache";
      break;
    case CacheErrorKind::io:
      text = fmt::format("MFA cache IO error: {}", loaded.error().detail);
      break;
    case CacheErrorKind::json:
      text = fmt::format("MFA cache parse error: {}", loaded.error().detail);
      break;
  }
  co_return std::unexpected(
      std::make_shared<const aws::CredentialsError>(aws::ProviderFailureKind::provider_error, std::move(text)));
}

std::string CachedMfaProvider::debug_text() const {
  return fmt::format("CachedMfaProvider {{ root_profile: \"{}\", cache: {} }}", root_profile_, cache_->debug_text());
}

void cache_sts_credentials(std::string_view profile, const aws::sts::TemporaryCredentials& credentials) {
  auto cache = MfaCache::create();
  // Best effort: without a cache folder, or when the write fails, the keys are simply not
  // remembered.
  if (!cache) return;
  const auto& c = credentials.credentials;
  platform::base::UtcTime expiration;
  if (c.expiry()) {
    // Rounded down, so the stored time never lies after the real expiry: 12:00:00.9 becomes
    // 12:00:00.
    expiration = std::chrono::floor<std::chrono::seconds>(*c.expiry());
  } else {
    // Unknown expiry: filed as expired, so the next load asks for a new code.
    expiration = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  }
  (void)cache->store(profile, c.access_key_id(), c.secret_access_key(), c.session_token().value_or(""), expiration);
}

}  // namespace corvabel::aws_auth
