#pragma once

// What a sign-in flow needs from the outside world, behind one interface so
// the flow logic touches neither the network nor the file system: the code
// exchange, the identity check with STS and the cache write.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <corvabel/aws_auth/login/error.hpp>
#include <corvabel/aws_auth/login/protocol.hpp>
#include <platform/async/task.hpp>
#include <platform/base/secret_string.hpp>

namespace corvabel::aws_auth::login {

class Backend {
 public:
  virtual ~Backend() = default;
  // Exchanges the authorization code for tokens at the flow's token URL.
  virtual platform::async::Task<std::expected<Tokens, LoginError>> exchange(const Secrets& secrets,
                                                                            platform::base::SecretString code) = 0;
  // Checks with STS that the tokens' keys belong to `login_session` (trimmed
  // by the caller); gives the account id.
  virtual platform::async::Task<std::expected<std::string, LoginError>> verify(std::string region,
                                                                               std::string login_session,
                                                                               const Tokens& tokens) = 0;
  virtual std::expected<void, LoginError> persist(const std::filesystem::path& directory,
                                                  std::string_view login_session, std::string_view account_id,
                                                  const Tokens& tokens, const Secrets& secrets) = 0;
};

// The one implementation: stateless, shared by every flow.
class AwsBackend final : public Backend {
 public:
  platform::async::Task<std::expected<Tokens, LoginError>> exchange(const Secrets& secrets,
                                                                    platform::base::SecretString code) override;
  platform::async::Task<std::expected<std::string, LoginError>> verify(std::string region, std::string login_session,
                                                                       const Tokens& tokens) override;
  std::expected<void, LoginError> persist(const std::filesystem::path& directory, std::string_view login_session,
                                          std::string_view account_id, const Tokens& tokens,
                                          const Secrets& secrets) override;
};

}  // namespace corvabel::aws_auth::login
