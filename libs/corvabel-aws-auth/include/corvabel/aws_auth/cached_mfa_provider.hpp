#pragma once

// Serves the temporary keys the last MFA sign-in left in the MFA session
// cache; reads the file at every request, so a new sign-in is seen at once
// and expired keys stop being served without any timer.

#include <memory>
#include <string>

#include <platform/aws/credentials_provider.hpp>
#include <platform/aws/sts/sts_client.hpp>

#include "corvabel/aws_auth/mfa_cache.hpp"

namespace corvabel::aws_auth {

class CachedMfaProvider final : public platform::aws::CredentialsProvider {
 public:
  CachedMfaProvider(std::string root_profile, MfaCache cache);

  // "MFA cache miss" (not loaded) when nothing valid is cached; provider
  // failures "home directory not found for MFA cache", "MFA cache IO error:
  // {}", "MFA cache parse error: {}".
  platform::async::Task<platform::aws::CredentialsResult> provide_credentials() override;
  // "CachedMfaProvider { root_profile: ..., cache: MfaCache { ... } }".
  std::string debug_text() const override;

 private:
  std::string root_profile_;
  std::shared_ptr<const MfaCache> cache_;
};

// Files the keys STS returned after an MFA sign-in under `profile`, with the
// expiration cut to whole seconds. Every failure is swallowed.
void cache_sts_credentials(std::string_view profile, const platform::aws::sts::TemporaryCredentials& credentials);

}  // namespace corvabel::aws_auth
