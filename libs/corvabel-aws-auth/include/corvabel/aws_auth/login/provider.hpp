#pragma once

// Credentials of a profile whose `login_session` names an AWS sign-in
// identity: the keys of the sign-in cache (written by a sign-in flow or by
// the AWS tools), used until five minutes before they expire, then renewed
// with the cached refresh token and a DPoP proof of the cached key. The
// renewed keys and refresh token are written back atomically, so the AWS
// tools see them too; one renewal at a time per cache file in this process.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <platform/async/task.hpp>
#include <platform/aws/credentials_provider.hpp>

namespace corvabel::aws_auth::login {

// Renewal starts this long before the cached keys expire.
inline constexpr std::chrono::seconds kLoginRenewalMargin{300};

// The provider name the keys carry.
inline constexpr std::string_view kLoginProviderName = "login";

// The credentials cached for `login_session` (trimmed for the file name) in
// `cache_directory`, else in `cache::directory`'s folder. `region` picks the
// sign-in endpoint of a renewal; `profile` names the profile in messages.
// No cache file, an unreadable one, or a refresh token the service calls
// expired or revoked fails "not loaded" with a text that says to sign in
// again; a renewal that cannot reach the service or is not understood gives
// the cached keys while they last, then a provider error.
[[nodiscard]] platform::async::Task<platform::aws::CredentialsResult> login_credentials(
    std::string profile, std::string login_session, std::string region,
    std::optional<std::filesystem::path> cache_directory = std::nullopt);

class LoginCredentialsProvider final : public platform::aws::CredentialsProvider {
 public:
  LoginCredentialsProvider(std::string profile, std::string login_session, std::string region);

  platform::async::Task<platform::aws::CredentialsResult> provide_credentials() override;
  std::string debug_text() const override;

 private:
  std::string profile_;
  std::string login_session_;
  std::string region_;
};

}  // namespace corvabel::aws_auth::login
