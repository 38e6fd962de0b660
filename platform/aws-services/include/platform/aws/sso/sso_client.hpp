/*
 * Declares the shapes and the client for turning an SSO access token into temporary AWS
 * credentials. A caller usually goes down in three steps: list_accounts yields account ids,
 * list_account_roles takes one of them, and get_role_credentials takes the account id with a role
 * name. Each call gives a task that ends in an Outcome, holding either the reply or a CallFailure.
 * The client's one member is a shared, constant runtime.
 */
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/task.hpp"
#include "platform/aws/call_failure.hpp"
#include "platform/aws/client_config.hpp"
#include "platform/aws/client_runtime.hpp"
#include "platform/aws/credentials.hpp"
#include "platform/base/secret_string.hpp"

namespace platform::aws::sso {

template <class T>
using Outcome = std::expected<T, CallFailure>;

struct AccountInfo {
  std::optional<std::string> account_id{};
  std::optional<std::string> account_name{};
  std::optional<std::string> email_address{};
};

struct RoleInfo {
  std::optional<std::string> role_name{};
  std::optional<std::string> account_id{};
};

struct ListAccountsRequest {
  base::SecretString access_token{};  // sent as the bearer header, never logged
  // Unset asks for the first page; for the next one, pass the next_token of the previous reply.
  std::optional<std::string> next_token{};
  std::optional<std::int32_t> max_results{};
};
struct ListAccountsResponse {
  std::optional<std::vector<AccountInfo>> account_list{};
  std::optional<std::string> next_token{};
  std::optional<std::string> request_id{};
};

struct ListAccountRolesRequest {
  base::SecretString access_token{};
  std::string account_id{};
  std::optional<std::string> next_token{};
  std::optional<std::int32_t> max_results{};
};
struct ListAccountRolesResponse {
  std::optional<std::vector<RoleInfo>> role_list{};
  std::optional<std::string> next_token{};
  std::optional<std::string> request_id{};
};

struct GetRoleCredentialsRequest {
  base::SecretString access_token{};
  std::string account_id{};
  std::string role_name{};
};
// A successful Outcome does not promise credentials: role_credentials is optional and needs its
// own check.
struct GetRoleCredentialsResponse {
  // Provider name "sso"; the expiry from the reply's epoch milliseconds.
  std::optional<Credentials> role_credentials{};
  std::optional<std::string> request_id{};
};

// The SSO portal client (REST-JSON, host portal.sso.{region}...). Its calls
// are not signed: the access token travels in "x-amz-sso_bearer_token".
class SsoClient {
 public:
  explicit SsoClient(ClientConfig config);

  static ServiceInfo service_info();
  const ClientConfig& config() const { return runtime_->config(); }

  async::Task<Outcome<ListAccountsResponse>> list_accounts(ListAccountsRequest request) const;
  async::Task<Outcome<ListAccountRolesResponse>> list_account_roles(ListAccountRolesRequest request) const;
  async::Task<Outcome<GetRoleCredentialsResponse>> get_role_credentials(GetRoleCredentialsRequest request) const;

 private:
  // Copies of the client share this runtime, which lives until its last holder lets go.
  std::shared_ptr<const ClientRuntime> runtime_;
};

}  // namespace platform::aws::sso
