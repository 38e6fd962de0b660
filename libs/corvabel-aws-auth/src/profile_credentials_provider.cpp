#include "corvabel/aws_auth/profile_credentials_provider.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <set>

#include <fmt/format.h>
#include <corvabel/app/test_endpoints.hpp>
#include <platform/aws/endpoint_resolver.hpp>
#include <platform/aws/sso/sso_client.hpp>
#include <platform/aws/sts/sts_client.hpp>
#include <platform/base/file.hpp>
#include <platform/base/hash.hpp>
#include <platform/base/log.hpp>
#include <platform/base/rfc3339.hpp>
#include <platform/base/utf.hpp>
#include <platform/json/parser.hpp>

#include "corvabel/aws_auth/aws_profile_manager.hpp"
#include "corvabel/aws_auth/login/provider.hpp"
#include "corvabel/aws_auth/sso.hpp"
#include "corvabel/aws_auth/sso_cache.hpp"

namespace corvabel::aws_auth {
namespace {

namespace aws = platform::aws;
using platform::async::Task;

constexpr auto kRefreshMargin = std::chrono::minutes(5);
constexpr std::string_view kSsoLogTarget = "corvabel_aws_auth::sso";
namespace log = platform::base::log;

std::unexpected<std::shared_ptr<const aws::CredentialsError>> failure(aws::ProviderFailureKind kind,
                                                                      std::string message,
                                                                      aws::ChainErrorPtr source = nullptr) {
  return std::unexpected(std::make_shared<const aws::CredentialsError>(kind, std::move(message), std::move(source)));
}

std::optional<std::string> setting(const ProfileSettings& s, std::string_view key) {
  const auto it = s.find(key);
  if (it == s.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

std::optional<std::int32_t> int_setting(const ProfileSettings& s, std::string_view key) {
  const auto v = setting(s, key);
  if (!v) return std::nullopt;
  char* end = nullptr;
  const long n = std::strtol(v->c_str(), &end, 10);
  if (end == v->c_str() || *end != '\0' || n <= 0 || n > 43200) return std::nullopt;
  return static_cast<std::int32_t>(n);
}

// Everything one resolution needs, read once per request.
struct Resolution {
  AwsProfileManager::Loaded files;
  std::string default_region;
};

aws::ClientConfig service_config(const Resolution& r, std::string_view profile, const ProfileSettings& settings,
                                 aws::CredentialsProviderPtr credentials) {
  aws::ClientConfig config;
  config.region = setting(settings, "region").value_or(r.default_region);
  config.credentials = std::move(credentials);
  config.endpoint_sources.profile = aws::profile_endpoints_from_config(r.files.config_text, profile);
  return config;
}

std::optional<aws::Credentials> static_keys(const ProfileSettings& s) {
  const auto id = setting(s, "aws_access_key_id");
  const auto secret = setting(s, "aws_secret_access_key");
  if (!id || !secret) return std::nullopt;
  return aws::Credentials(*id, *secret, setting(s, "aws_session_token"), std::nullopt, "profile");
}

aws::CredentialsResult from_sts(const aws::sts::Outcome<aws::sts::AssumeRoleResponse>& reply) {
  if (!reply) {
    return failure(aws::ProviderFailureKind::provider_error, "the role could not be assumed",
                   std::make_shared<aws::CallFailure>(reply.error()));
  }
  if (!reply->credentials) return failure(aws::ProviderFailureKind::provider_error, "STS returned no credentials");
  return reply->credentials->credentials;
}

Task<aws::CredentialsResult> resolve(const Resolution& r, std::string name, std::set<std::string> visited);

Task<aws::CredentialsResult> assume_role(const Resolution& r, const std::string& name, const ProfileSettings& settings,
                                         aws::CredentialsResult source) {
  if (!source) co_return source;
  if (setting(settings, "mfa_serial")) {
    co_return failure(aws::ProviderFailureKind::not_loaded,
                      fmt::format("profile {} needs an MFA code to assume its role", name));
  }
  aws::sts::StsClient sts(
      service_config(r, name, settings, std::make_shared<aws::StaticCredentialsProvider>(std::move(*source))));
  aws::sts::AssumeRoleRequest request;
  request.role_arn = *setting(settings, "role_arn");
  request.role_session_name = setting(settings, "role_session_name").value_or(role_session_name_for(name));
  request.duration_seconds = int_setting(settings, "duration_seconds");
  request.external_id = setting(settings, "external_id");
  auto reply = co_await sts.assume_role(std::move(request));
  co_return from_sts(reply);
}

Task<aws::CredentialsResult> web_identity(const Resolution& r, const std::string& name,
                                          const ProfileSettings& settings) {
  const std::string path = *setting(settings, "web_identity_token_file");
  auto token = platform::base::read_file(path);
  if (!token) {
    co_return failure(aws::ProviderFailureKind::invalid_configuration,
                      fmt::format("the web identity token file of profile {} could not be read", name));
  }
  aws::sts::StsClient sts(service_config(r, name, settings, nullptr));
  aws::sts::AssumeRoleWithWebIdentityRequest request;
  request.role_arn = *setting(settings, "role_arn");
  request.role_session_name = setting(settings, "role_session_name").value_or(role_session_name_for(name));
  request.web_identity_token = platform::base::SecretString(std::move(*token));
  request.duration_seconds = int_setting(settings, "duration_seconds");
  auto reply = co_await sts.assume_role_with_web_identity(std::move(request));
  if (!reply) {
    co_return failure(aws::ProviderFailureKind::provider_error, "the web identity role could not be assumed",
                      std::make_shared<aws::CallFailure>(reply.error()));
  }
  if (!reply->credentials) {
    co_return failure(aws::ProviderFailureKind::provider_error, "STS returned no credentials");
  }
  co_return reply->credentials->credentials;
}

Task<aws::CredentialsResult> sso(const Resolution& r, const std::string& name, const ProfileSettings& settings) {
  auto start_url = setting(settings, "sso_start_url");
  auto sso_region = setting(settings, "sso_region");
  const auto session = setting(settings, "sso_session");
  if (session && r.files.config) {
    if (const IniSection* s = r.files.config->first_section("sso-session " + *session)) {
      if (!start_url) {
        if (const std::string* v = s->first_value("sso_start_url")) start_url = *v;
      }
      if (!sso_region) {
        if (const std::string* v = s->first_value("sso_region")) sso_region = *v;
      }
    }
  }
  const auto account = setting(settings, "sso_account_id");
  const auto role = setting(settings, "sso_role_name");
  if (!start_url || !sso_region || !account || !role) {
    co_return failure(aws::ProviderFailureKind::invalid_configuration,
                      fmt::format("profile {} lacks SSO settings", name));
  }
  const std::string expired_text =
      fmt::format("the SSO session of profile {} has expired or is missing; sign in again", name);
  auto cache = sso_cache::SsoCache::create();
  if (!cache) co_return failure(aws::ProviderFailureKind::not_loaded, "home directory not found for the SSO cache");
  const sso::TokenFile file(std::move(*cache), *start_url, session);
  auto read = co_await file.read();
  if (!read)
    co_return failure(aws::ProviderFailureKind::invalid_configuration, "the SSO token cache file is not valid");
  if (!*read) co_return failure(aws::ProviderFailureKind::not_loaded, expired_text);
  sso_cache::SsoSession token = std::move(**read);
  const platform::base::UtcTime now = std::chrono::system_clock::now();
  const bool refreshable = sso::is_refreshable(session.has_value(), token, now);
  switch (token.action(refreshable, now)) {
    case sso_cache::SsoTokenAction::use:
      break;
    case sso_cache::SsoTokenAction::expired:
      co_return failure(aws::ProviderFailureKind::not_loaded, expired_text);
    case sso_cache::SsoTokenAction::refresh:
    case sso_cache::SsoTokenAction::refresh_expired: {
      // Renewed under the token file's lock, as the SSO session check does, so
      // one expiring token makes one CreateToken however many clients ask.
      aws::ClientConfig oidc_config;
      oidc_config.region = *sso_region;
      const auto manager = sso::SsoLoginManager::for_aws(oidc_config, *start_url, sso::session_label(*start_url));
      sso::CreateTokenCall call = [manager](aws::sso_oidc::CreateTokenRequest request) {
        return manager.oidc().create_token(std::move(request));
      };
      const std::string profile_name = name;
      sso::RenewWarning warn = [profile_name](sso::RenewWarningKind, const std::string& detail) {
        log::warn(kSsoLogTarget, "The SSO token of profile {} was not renewed: {}", profile_name, detail);
      };
      auto renewal = co_await sso::renew_token(file, session.has_value(), std::move(call), std::move(warn));
      if (auto* renewed = std::get_if<sso::RenewUse>(&renewal)) {
        token = std::move(renewed->session);
      } else if (std::chrono::system_clock::now() >= token.expires_at) {
        co_return failure(aws::ProviderFailureKind::not_loaded, expired_text);
      }
      break;
    }
  }
  ProfileSettings sso_settings = settings;
  sso_settings["region"] = *sso_region;
  aws::ClientConfig portal_config = service_config(r, name, sso_settings, nullptr);
  if (auto base = corvabel::app::test_endpoint("sso")) portal_config.endpoint_url = std::move(*base);
  aws::sso::SsoClient client(std::move(portal_config));
  aws::sso::GetRoleCredentialsRequest request;
  request.access_token = token.access_token;
  request.account_id = *account;
  request.role_name = *role;
  auto reply = co_await client.get_role_credentials(std::move(request));
  if (!reply) {
    co_return failure(aws::ProviderFailureKind::provider_error, "the SSO role credentials could not be loaded",
                      std::make_shared<aws::CallFailure>(reply.error()));
  }
  if (!reply->role_credentials) {
    co_return failure(aws::ProviderFailureKind::provider_error, "SSO returned no credentials");
  }
  co_return *reply->role_credentials;
}

Task<aws::CredentialsResult> resolve(const Resolution& r, std::string name, std::set<std::string> visited) {
  const auto found = r.files.profiles.find(name);
  if (found == r.files.profiles.end()) {
    co_return failure(aws::ProviderFailureKind::not_loaded,
                      fmt::format("Profile {} not found", platform::base::echo_text(name)));
  }
  const ProfileSettings& settings = found->second;
  if (!visited.insert(name).second) {
    co_return failure(aws::ProviderFailureKind::invalid_configuration,
                      fmt::format("Invalid profile {}: source_profile cycle detected", name));
  }
  if (setting(settings, "role_arn")) {
    if (const auto source = setting(settings, "source_profile")) {
      aws::CredentialsResult base;
      if (*source == name) {
        // A role profile may name itself to assume its role with its own keys.
        auto keys = static_keys(settings);
        base = keys ? aws::CredentialsResult(std::move(*keys))
                    : failure(aws::ProviderFailureKind::invalid_configuration,
                              fmt::format("Invalid profile {}: source_profile cycle detected", name));
      } else {
        base = co_await resolve(r, *source, visited);
      }
      co_return co_await assume_role(r, name, settings, std::move(base));
    }
    if (const auto source = setting(settings, "credential_source")) {
      if (*source != "Environment") {
        co_return failure(aws::ProviderFailureKind::invalid_configuration,
                          fmt::format("credential_source {} of profile {} is not supported", *source, name));
      }
      aws::EnvironmentCredentialsProvider env;
      auto base = co_await env.provide_credentials();
      co_return co_await assume_role(r, name, settings, std::move(base));
    }
    if (setting(settings, "web_identity_token_file")) co_return co_await web_identity(r, name, settings);
    co_return failure(aws::ProviderFailureKind::invalid_configuration,
                      fmt::format("profile {} has role_arn but no source_profile, credential_source or "
                                  "web_identity_token_file",
                                  name));
  }
  if (setting(settings, "sso_session") || setting(settings, "sso_start_url")) co_return co_await sso(r, name, settings);
  if (const auto session = setting(settings, "login_session")) {
    co_return co_await login::login_credentials(name, *session, setting(settings, "region").value_or(r.default_region));
  }
  if (auto keys = static_keys(settings)) co_return std::move(*keys);
  co_return failure(aws::ProviderFailureKind::not_loaded, fmt::format("profile {} has no credentials", name));
}

}  // namespace

std::string role_session_name_for(std::string_view profile) {
  std::string out;
  for (std::size_t i = 0; i < profile.size() && out.size() < 64; ++i) {
    const auto c = static_cast<unsigned char>(profile[i]);
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                         c == '+' || c == '=' || c == ',' || c == '.' || c == '@' || c == '-';
    if (allowed) {
      out += static_cast<char>(c);
    } else if ((c & 0xC0) != 0x80) {
      out += '-';  // one per character: UTF-8 continuation bytes add nothing
    }
  }
  if (out.size() < 2) out = "corvabel-" + out;
  return out.substr(0, 64);
}

ProfileCredentialsProvider::ProfileCredentialsProvider(std::string profile, std::string region)
    : profile_(std::move(profile)), region_(std::move(region)) {}

Task<aws::CredentialsResult> ProfileCredentialsProvider::provide_credentials() {
  {
    std::lock_guard lock(mutex_);
    if (cached_ && cached_->expiry() && *cached_->expiry() - kRefreshMargin > std::chrono::system_clock::now()) {
      co_return *cached_;
    }
  }
  auto manager = AwsProfileManager::create();
  if (!manager) co_return failure(aws::ProviderFailureKind::not_loaded, manager.error().text());
  auto files = manager->load_merged();
  if (!files) co_return failure(aws::ProviderFailureKind::invalid_configuration, files.error().text());
  const Resolution resolution{std::move(*files), region_};
  auto result = co_await resolve(resolution, profile_, {});
  if (result && result->expiry()) {
    std::lock_guard lock(mutex_);
    cached_ = *result;
  }
  co_return result;
}

std::string ProfileCredentialsProvider::debug_text() const {
  return fmt::format("ProfileCredentialsProvider {{ profile: \"{}\" }}", profile_);
}

}  // namespace corvabel::aws_auth
