#include "platform/aws/sso/sso_client.hpp"

#include "platform/aws/json_reader.hpp"
#include "platform/aws/protocols.hpp"

namespace platform::aws::sso {

namespace {

template <class Response, class Read>
async::Task<Outcome<Response>> run(std::shared_ptr<const ClientRuntime> runtime, std::string operation,
                                   std::string path, QueryParams query, const base::SecretString* token,
                                   Read read) {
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
  call.deserialize = [&response, &read](const HttpResponse& r) {
    JsonReader in(r.body);
    if (!in.begin_object()) return false;
    while (auto key = in.next_key()) {
      std::string name(*key);
      if (!read(in, name, response)) return false;
    }
    return !in.failed() && in.at_end();
  };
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

bool read_text(JsonReader& in, std::optional<std::string>& out) {
  if (in.peek() == JsonReader::Kind::null) return in.read_null();
  out = in.read_string();
  return out.has_value();
}

void add_paging(QueryParams& q, const std::optional<std::int32_t>& max, const std::optional<std::string>& next) {
  if (max) q.emplace_back("max_result", std::to_string(*max));
  if (next) q.emplace_back("next_token", *next);
}

}  // namespace

ServiceInfo SsoClient::service_info() { return ServiceInfo{"sso", "SSO", "awsssoportal", {"SSO", "sso", "portal.sso", ""}}; }

SsoClient::SsoClient(ClientConfig config)
    : runtime_(std::make_shared<const ClientRuntime>(service_info(), std::move(config))) {}

async::Task<Outcome<ListAccountsResponse>> SsoClient::list_accounts(ListAccountsRequest request) const {
  QueryParams query;
  add_paging(query, request.max_results, request.next_token);
  auto token = std::make_shared<base::SecretString>(std::move(request.access_token));
  auto task = run<ListAccountsResponse>(
      runtime_, "ListAccounts", "/assignment/accounts", std::move(query), token.get(),
      [](JsonReader& in, const std::string& key, ListAccountsResponse& r) {
        if (key == "nextToken") return read_text(in, r.next_token);
        if (key != "accountList") return in.skip();
        if (in.peek() == JsonReader::Kind::null) return in.read_null();
        r.account_list.emplace();
        if (!in.begin_array()) return false;
        while (in.next_element()) {
          AccountInfo account;
          if (!in.begin_object()) return false;
          while (auto k = in.next_key()) {
            std::string name(*k);
            bool ok = name == "accountId"      ? read_text(in, account.account_id)
                      : name == "accountName"  ? read_text(in, account.account_name)
                      : name == "emailAddress" ? read_text(in, account.email_address)
                                               : in.skip();
            if (!ok) return false;
          }
          r.account_list->push_back(std::move(account));
        }
        return !in.failed();
      });
  Outcome<ListAccountsResponse> result = co_await task;
  co_return result;
}

async::Task<Outcome<ListAccountRolesResponse>> SsoClient::list_account_roles(ListAccountRolesRequest request) const {
  QueryParams query{{"account_id", request.account_id}};
  add_paging(query, request.max_results, request.next_token);
  auto token = std::make_shared<base::SecretString>(std::move(request.access_token));
  auto task = run<ListAccountRolesResponse>(
      runtime_, "ListAccountRoles", "/assignment/roles", std::move(query), token.get(),
      [](JsonReader& in, const std::string& key, ListAccountRolesResponse& r) {
        if (key == "nextToken") return read_text(in, r.next_token);
        if (key != "roleList") return in.skip();
        if (in.peek() == JsonReader::Kind::null) return in.read_null();
        r.role_list.emplace();
        if (!in.begin_array()) return false;
        while (in.next_element()) {
          RoleInfo role;
          if (!in.begin_object()) return false;
          while (auto k = in.next_key()) {
            std::string name(*k);
            bool ok = name == "roleName"    ? read_text(in, role.role_name)
                      : name == "accountId" ? read_text(in, role.account_id)
                                            : in.skip();
            if (!ok) return false;
          }
          r.role_list->push_back(std::move(role));
        }
        return !in.failed();
      });
  Outcome<ListAccountRolesResponse> result = co_await task;
  co_return result;
}

async::Task<Outcome<GetRoleCredentialsResponse>> SsoClient::get_role_credentials(
    GetRoleCredentialsRequest request) const {
  QueryParams query{{"role_name", request.role_name}, {"account_id", request.account_id}};
  auto token = std::make_shared<base::SecretString>(std::move(request.access_token));
  auto task = run<GetRoleCredentialsResponse>(
      runtime_, "GetRoleCredentials", "/federation/credentials", std::move(query), token.get(),
      [](JsonReader& in, const std::string& key, GetRoleCredentialsResponse& r) {
        if (key != "roleCredentials") return in.skip();
        if (in.peek() == JsonReader::Kind::null) return in.read_null();
        std::optional<std::string> key_id, secret, session;
        std::optional<std::int64_t> expiration;
        if (!in.begin_object()) return false;
        while (auto k = in.next_key()) {
          std::string name(*k);
          bool ok = true;
          if (name == "accessKeyId") ok = read_text(in, key_id);
          else if (name == "secretAccessKey") ok = read_text(in, secret);
          else if (name == "sessionToken") ok = read_text(in, session);
          else if (name == "expiration") ok = (expiration = in.read_int64()).has_value();
          else ok = in.skip();
          if (!ok) return false;
        }
        if (!key_id || !secret) return false;
        std::optional<std::chrono::system_clock::time_point> expiry;
        if (expiration) expiry = std::chrono::system_clock::time_point(std::chrono::milliseconds(*expiration));
        r.role_credentials.emplace(std::move(*key_id), std::move(*secret), std::move(session), expiry, "sso");
        return !in.failed();
      });
  Outcome<GetRoleCredentialsResponse> result = co_await task;
  co_return result;
}

}  // namespace platform::aws::sso
