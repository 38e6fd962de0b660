#include "platform/aws/sso/sso_client.hpp"

#include <platform/json/fields.hpp>

#include "platform/aws/protocols.hpp"

namespace platform::aws::sso {

using json::field;

constexpr auto json_fields(json::Shape<AccountInfo>) {
  return json::fields(field("accountId", &AccountInfo::account_id), field("accountName", &AccountInfo::account_name),
                      field("emailAddress", &AccountInfo::email_address));
}
constexpr auto json_fields(json::Shape<RoleInfo>) {
  return json::fields(field("roleName", &RoleInfo::role_name), field("accountId", &RoleInfo::account_id));
}
constexpr auto json_fields(json::Shape<ListAccountsResponse>) {
  return json::fields(field("nextToken", &ListAccountsResponse::next_token),
                      field("accountList", &ListAccountsResponse::account_list));
}
constexpr auto json_fields(json::Shape<ListAccountRolesResponse>) {
  return json::fields(field("nextToken", &ListAccountRolesResponse::next_token),
                      field("roleList", &ListAccountRolesResponse::role_list));
}

namespace {

// The wire form of GetRoleCredentials' reply, before it becomes Credentials.
struct RoleCredentialsShape {
  std::optional<std::string> access_key_id{};
  std::optional<std::string> secret_access_key{};
  std::optional<std::string> session_token{};
  std::optional<std::int64_t> expiration{};  // Unix milliseconds
};
struct RoleCredentialsReply {
  std::optional<RoleCredentialsShape> role_credentials{};
};

constexpr auto json_fields(json::Shape<RoleCredentialsShape>) {
  using T = RoleCredentialsShape;
  return json::fields(field("accessKeyId", &T::access_key_id), field("secretAccessKey", &T::secret_access_key),
                      field("sessionToken", &T::session_token), field("expiration", &T::expiration));
}
constexpr auto json_fields(json::Shape<RoleCredentialsReply>) {
  return json::fields(field("roleCredentials", &RoleCredentialsReply::role_credentials));
}

template <class Response>
bool read_reply(std::string_view body, Response& response) {
  return json::read_record_text(body, response);
}

bool read_reply(std::string_view body, GetRoleCredentialsResponse& response) {
  RoleCredentialsReply reply;
  if (!json::read_record_text(body, reply)) return false;
  if (!reply.role_credentials) return true;
  RoleCredentialsShape& c = *reply.role_credentials;
  if (!c.access_key_id || !c.secret_access_key) return false;
  std::optional<std::chrono::system_clock::time_point> expiry;
  if (c.expiration) expiry = std::chrono::system_clock::time_point(std::chrono::milliseconds(*c.expiration));
  response.role_credentials.emplace(std::move(*c.access_key_id), std::move(*c.secret_access_key),
                                    std::move(c.session_token), expiry, "sso");
  return true;
}

template <class Response>
async::Task<Outcome<Response>> run(std::shared_ptr<const ClientRuntime> runtime, std::string operation,
                                   std::string path, QueryParams query, const base::SecretString* token) {
  Response response;
  OperationCall call;
  call.operation = operation;
  call.sign = false;
  call.secrets.push_back(*token);
  call.serialize = [&]() -> std::expected<HttpRequest, std::string> {
    HttpRequest r = rest_json_request("GET", path, query);
    r.headers.set("x-amz-sso_bearer_token", token->expose());
    return r;
  };
  call.parse_error = [](const HttpResponse& r) { return parse_json_error(r); };
  call.deserialize = [&response](const HttpResponse& r) { return read_reply(r.body, response); };
  TypedInput input(query);
  auto invoking = runtime->invoke(std::move(call), input);
  std::expected<HttpResponse, CallFailure> result = co_await invoking;
  if (!result) {
    Outcome<Response> failed = std::unexpected(std::move(result.error()));
    co_return failed;
  }
  response.request_id = result->aws_request_id();
  Outcome<Response> ok = std::move(response);
  co_return ok;
}

void add_paging(QueryParams& q, const std::optional<std::int32_t>& max, const std::optional<std::string>& next) {
  if (max) q.emplace_back("max_result", std::to_string(*max));
  if (next) q.emplace_back("next_token", *next);
}

}  // namespace

ServiceInfo SsoClient::service_info() {
  return ServiceInfo{"sso", "SSO", "awsssoportal", {"SSO", "sso", "portal.sso", ""}};
}

SsoClient::SsoClient(ClientConfig config)
    : runtime_(std::make_shared<const ClientRuntime>(service_info(), std::move(config))) {}

async::Task<Outcome<ListAccountsResponse>> SsoClient::list_accounts(ListAccountsRequest request) const {
  QueryParams query;
  add_paging(query, request.max_results, request.next_token);
  auto token = std::make_shared<base::SecretString>(std::move(request.access_token));
  auto task =
      run<ListAccountsResponse>(runtime_, "ListAccounts", "/assignment/accounts", std::move(query), token.get());
  Outcome<ListAccountsResponse> result = co_await task;
  co_return result;
}

async::Task<Outcome<ListAccountRolesResponse>> SsoClient::list_account_roles(ListAccountRolesRequest request) const {
  QueryParams query{{"account_id", request.account_id}};
  add_paging(query, request.max_results, request.next_token);
  auto token = std::make_shared<base::SecretString>(std::move(request.access_token));
  auto task =
      run<ListAccountRolesResponse>(runtime_, "ListAccountRoles", "/assignment/roles", std::move(query), token.get());
  Outcome<ListAccountRolesResponse> result = co_await task;
  co_return result;
}

async::Task<Outcome<GetRoleCredentialsResponse>> SsoClient::get_role_credentials(
    GetRoleCredentialsRequest request) const {
  QueryParams query{{"role_name", request.role_name}, {"account_id", request.account_id}};
  auto token = std::make_shared<base::SecretString>(std::move(request.access_token));
  auto task = run<GetRoleCredentialsResponse>(runtime_, "GetRoleCredentials", "/federation/credentials",
                                              std::move(query), token.get());
  Outcome<GetRoleCredentialsResponse> result = co_await task;
  co_return result;
}

}  // namespace platform::aws::sso
