#include "corvabel/aws_auth/shared_config.hpp"

#include <cstdlib>

#include <platform/aws/endpoint_resolver.hpp>

#include "corvabel/aws_auth/aws_profile_manager.hpp"
#include "corvabel/aws_auth/cached_mfa_provider.hpp"
#include "corvabel/aws_auth/profile_credentials_provider.hpp"

namespace corvabel::aws_auth {
namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string_view s(v);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

std::optional<AwsProfileManager::Loaded> read_files() {
  auto manager = AwsProfileManager::create();
  if (!manager) return std::nullopt;
  auto loaded = manager->load_merged();
  if (!loaded) return std::nullopt;
  return std::move(*loaded);
}

std::string region_from(const std::optional<AwsProfileManager::Loaded>& files, std::string_view profile) {
  if (auto r = env("AWS_REGION")) return *r;
  if (auto r = env("AWS_DEFAULT_REGION")) return *r;
  if (files) {
    const auto p = files->profiles.find(profile);
    if (p != files->profiles.end()) {
      const auto r = p->second.find("region");
      if (r != p->second.end() && !r->second.empty()) return r->second;
    }
  }
  return "us-east-1";
}

}  // namespace

std::string default_region_chain(std::string_view profile) { return region_from(read_files(), profile); }

platform::aws::ClientConfig load_shared_config(std::string_view profile, const std::optional<std::string>& region) {
  const auto files = read_files();
  platform::aws::ClientConfig config;
  config.region = region ? *region : region_from(files, profile);
  if (files)
    config.endpoint_sources.profile = platform::aws::profile_endpoints_from_config(files->config_text, profile);
  config.credentials = std::make_shared<ProfileCredentialsProvider>(std::string(profile), config.region);
  return config;
}

platform::async::Task<platform::aws::ClientConfig> config_with_mfa_cache(std::string profile,
                                                                         std::optional<std::string> region) {
  platform::aws::ClientConfig config = load_shared_config(profile, region);
  auto manager = AwsProfileManager::create();
  if (!manager) co_return config;
  auto root = manager->creds_root(profile);
  if (!root) co_return config;
  if (root->profile_type != AwsProfileType::standard || root->sso_start_url || !root->mfa_serial) co_return config;
  auto cache = MfaCache::create();
  if (!cache) co_return config;
  config.credentials = std::make_shared<CachedMfaProvider>(profile, std::move(*cache));
  co_return config;
}

}  // namespace corvabel::aws_auth
