#pragma once

// The credentials of a named profile of the AWS shared files, resolved the
// way the AWS tools do, at each request (the files are read afresh):
//   role_arn + source_profile   AssumeRole with the source profile's
//                               credentials (a chain of any length; a loop
//                               or a missing profile is an error)
//   role_arn + credential_source = Environment
//                               AssumeRole with the AWS_* key variables
//   role_arn + web_identity_token_file
//                               AssumeRoleWithWebIdentity with the token
//   sso_session / sso_start_url + sso_account_id + sso_role_name
//                               the cached SSO token → GetRoleCredentials
//   login_session               the AWS sign-in cache, renewed with its
//                               refresh token and DPoP key
//   aws_access_key_id + aws_secret_access_key (+ aws_session_token)
//                               those keys
// The profile is named explicitly, so environment keys never override it.
// Temporary credentials are kept until five minutes before they expire.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <platform/aws/credentials_provider.hpp>

namespace corvabel::aws_auth {

// A RoleSessionName STS accepts, made from a profile name: characters outside
// [A-Za-z0-9_+=,.@-] become "-" (one per character), at most 64 characters,
// and names shorter than 2 get the prefix "corvabel-".
[[nodiscard]] std::string role_session_name_for(std::string_view profile);

class ProfileCredentialsProvider final : public platform::aws::CredentialsProvider {
 public:
  // `region`: where the STS and SSO calls of the chain go (the client's own
  // region), unless a profile of the chain names its own.
  ProfileCredentialsProvider(std::string profile, std::string region);

  platform::async::Task<platform::aws::CredentialsResult> provide_credentials() override;
  std::string debug_text() const override;

 private:
  std::string profile_;
  std::string region_;
  std::mutex mutex_;
  std::optional<platform::aws::Credentials> cached_;
};

}  // namespace corvabel::aws_auth
