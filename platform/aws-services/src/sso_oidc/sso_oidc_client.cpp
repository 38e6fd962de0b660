#include "platform/aws/sso_oidc/sso_oidc_client.hpp"

#include "platform/aws/json_reader.hpp"
#include "platform/aws/json_writer.hpp"
#include "platform/aws/protocols.hpp"

namespace platform::aws::sso_oidc {

namespace {

bool read_text(JsonReader& in, std::optional<std::string>& out) {
  if (in.peek() == JsonReader::Kind::null) return in.read_null();
  out = in.read_string();
  return out.has_value();
}

bool read_secret(JsonReader& in, std::optional<base::SecretString>& out) {
  if (in.peek() == JsonReader::Kind::null) return in.read_null();
  auto text = in.read_string();
  if (!text) return false;
  out.emplace(std::move(*text));
  return true;
}

template <class Int>
bool read_int(JsonReader& in, Int& out) {
  if (in.peek() == JsonReader::Kind::null) return in.read_null();
  auto v = in.read_int64();
  if (!v) return false;
  out = static_cast<Int>(*v);
  return true;
}

ServiceError parse_oidc_error(const HttpResponse& response) {
  ServiceError error = parse_json_error(response);
  std::optional<std::string> oauth_error, description;
  JsonReader in(response.body);
  if (in.peek() == JsonReader::Kind::object && in.begin_object()) {
    while (auto key = in.next_key()) {
      std::string name(*key);
      bool ok = name == "error"               ? read_text(in, oauth_error)
                : name == "error_description" ? read_text(in, description)
                                              : in.skip();
      if (!ok) break;
    }
  }
  if (!error.code && oauth_error) error.code = oidc_exception_name(*oauth_error);
  if (!error.message && description) error.message = description;
  return error;
}

template <class Response, class Read>
async::Task<Outcome<Response>> run(std::shared_ptr<const ClientRuntime> runtime, std::string operation,
                                   std::string path, base::SecretString body, Read read,
                                   std::vector<base::SecretString> secrets = {}) {
  Response response;
  OperationCall call;
  call.operation = operation;
  call.sign = false;
  call.secrets = std::move(secrets);
  call.serialize = [&]() -> std::expected<HttpRequest, std::string> {
    return rest_json_request("POST", path, {}, std::string(body.expose()));
  };
  call.parse_error = parse_oidc_error;
  call.deserialize = [&response, &read](const HttpResponse& r) {
    JsonReader in(r.body);
    if (!in.begin_object()) return false;
    while (auto key = in.next_key()) {
      std::string name(*key);
      if (!read(in, name, response)) return false;
    }
    return !in.failed() && in.at_end();
  };
  TypedInput input(path);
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

void put_strings(JsonWriter& w, std::string_view key, const std::optional<std::vector<std::string>>& values) {
  if (!values) return;
  w.key(key);
  w.begin_array();
  for (const auto& v : *values) w.string(v);
  w.end_array();
}

}  // namespace

std::string oidc_exception_name(std::string_view oauth_error) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"access_denied", "AccessDeniedException"},
      {"authorization_pending", "AuthorizationPendingException"},
      {"expired_token", "ExpiredTokenException"},
      {"invalid_client", "InvalidClientException"},
      {"invalid_client_metadata", "InvalidClientMetadataException"},
      {"invalid_grant", "InvalidGrantException"},
      {"invalid_request", "InvalidRequestException"},
      {"invalid_scope", "InvalidScopeException"},
      {"server_error", "InternalServerException"},
      {"slow_down", "SlowDownException"},
      {"unauthorized_client", "UnauthorizedClientException"},
      {"unsupported_grant_type", "UnsupportedGrantTypeException"},
  };
  for (const auto& [oauth, name] : kNames)
    if (oauth == oauth_error) return std::string(name);
  return std::string(oauth_error);
}

namespace {

std::vector<base::SecretString> token_request_secrets(const CreateTokenRequest& request) {
  std::vector<base::SecretString> secrets{request.client_secret};
  if (request.refresh_token) secrets.push_back(*request.refresh_token);
  for (const auto* text : {&request.device_code, &request.code, &request.code_verifier})
    if (*text) secrets.emplace_back(**text);
  return secrets;
}

}  // namespace

ServiceInfo SsoOidcClient::service_info() {
  return ServiceInfo{"ssoOidc", "SSO OIDC", "sso-oauth", {"SSO_OIDC", "sso_oidc", "oidc", ""}};
}

SsoOidcClient::SsoOidcClient(ClientConfig config)
    : runtime_(std::make_shared<const ClientRuntime>(service_info(), std::move(config))) {}

async::Task<Outcome<RegisterClientResponse>> SsoOidcClient::register_client(RegisterClientRequest request) const {
  JsonWriter w;
  w.begin_object();
  w.key("clientName");
  w.string(request.client_name);
  w.key("clientType");
  w.string(request.client_type);
  put_strings(w, "scopes", request.scopes);
  w.end_object();
  base::SecretString body(w.take());
  auto task = run<RegisterClientResponse>(runtime_, "RegisterClient", "/client/register", std::move(body),
                                          [](JsonReader& in, const std::string& key, RegisterClientResponse& r) {
                                            if (key == "clientId") return read_text(in, r.client_id);
                                            if (key == "clientSecret") return read_secret(in, r.client_secret);
                                            if (key == "clientIdIssuedAt") return read_int(in, r.client_id_issued_at);
                                            if (key == "clientSecretExpiresAt")
                                              return read_int(in, r.client_secret_expires_at);
                                            return in.skip();
                                          });
  Outcome<RegisterClientResponse> result = co_await task;
  co_return result;
}

async::Task<Outcome<StartDeviceAuthorizationResponse>> SsoOidcClient::start_device_authorization(
    StartDeviceAuthorizationRequest request) const {
  JsonWriter w;
  w.begin_object();
  w.key("clientId");
  w.string(request.client_id);
  w.key("clientSecret");
  w.string(request.client_secret.expose());
  w.key("startUrl");
  w.string(request.start_url);
  w.end_object();
  base::SecretString body(w.take());
  auto task = run<StartDeviceAuthorizationResponse>(
      runtime_, "StartDeviceAuthorization", "/device_authorization", std::move(body),
      [](JsonReader& in, const std::string& key, StartDeviceAuthorizationResponse& r) {
        if (key == "deviceCode") return read_text(in, r.device_code);
        if (key == "userCode") return read_text(in, r.user_code);
        if (key == "verificationUri") return read_text(in, r.verification_uri);
        if (key == "verificationUriComplete") return read_text(in, r.verification_uri_complete);
        if (key == "expiresIn") return read_int(in, r.expires_in);
        if (key == "interval") return read_int(in, r.interval);
        return in.skip();
      },
      {request.client_secret});
  Outcome<StartDeviceAuthorizationResponse> result = co_await task;
  co_return result;
}

async::Task<Outcome<CreateTokenResponse>> SsoOidcClient::create_token(CreateTokenRequest request) const {
  JsonWriter w;
  w.begin_object();
  w.key("clientId");
  w.string(request.client_id);
  w.key("clientSecret");
  w.string(request.client_secret.expose());
  w.key("grantType");
  w.string(request.grant_type);
  if (request.device_code) {
    w.key("deviceCode");
    w.string(*request.device_code);
  }
  if (request.code) {
    w.key("code");
    w.string(*request.code);
  }
  if (request.refresh_token) {
    w.key("refreshToken");
    w.string(request.refresh_token->expose());
  }
  put_strings(w, "scope", request.scope);
  if (request.redirect_uri) {
    w.key("redirectUri");
    w.string(*request.redirect_uri);
  }
  if (request.code_verifier) {
    w.key("codeVerifier");
    w.string(*request.code_verifier);
  }
  w.end_object();
  base::SecretString body(w.take());
  auto task = run<CreateTokenResponse>(runtime_, "CreateToken", "/token", std::move(body),
                                       [](JsonReader& in, const std::string& key, CreateTokenResponse& r) {
                                         if (key == "accessToken") return read_secret(in, r.access_token);
                                         if (key == "tokenType") return read_text(in, r.token_type);
                                         if (key == "expiresIn") return read_int(in, r.expires_in);
                                         if (key == "refreshToken") return read_secret(in, r.refresh_token);
                                         if (key == "idToken") return read_secret(in, r.id_token);
                                         return in.skip();
                                       },
                                       token_request_secrets(request));
  Outcome<CreateTokenResponse> result = co_await task;
  co_return result;
}

}  // namespace platform::aws::sso_oidc
