/*
 * Sends the device-flow and token operations of SSO OIDC as unsigned JSON POSTs and reads their
 * replies into typed records. The field tables pair struct members with wire names; each client
 * method writes its request through one into a SecretString and hands that to run. There the
 * runtime is given callbacks that build the HTTP request, fill the response and translate an error
 * reply. The coroutine frames own what those callbacks refer to, so each task is awaited to its
 * end before anything is returned.
 */
#include "platform/aws/sso_oidc/sso_oidc_client.hpp"

#include <platform/json/fields.hpp>

#include "platform/aws/protocols.hpp"

// Secrets as members of field-table shapes: written as their text, read
// straight into a SecretString.
namespace platform::base {
// Lives in SecretString's own namespace so that argument-dependent lookup finds it. The exposed
// text ends up in the writer's output, which is then as secret as the value itself; the client
// methods wrap that output in a SecretString at once.
static void stream_write(json::Writer& w, const SecretString& v) { w.string(v.expose()); }
// Returns false and leaves out as it was when the next value can't be read as a string.
static bool stream_read(json::StreamReader& in, SecretString& out) {
  auto text = in.read_string();
  if (!text) return false;
  out = SecretString(std::move(*text));
  return true;
}
}  // namespace platform::base

namespace platform::aws::sso_oidc {

using json::field;

// The Shape tag only selects the overload and carries no data. A member left out of such a table
// is neither written nor read, so a new struct member needs an entry here too.
constexpr auto json_fields(json::Shape<RegisterClientRequest>) {
  using T = RegisterClientRequest;
  return json::fields(field("clientName", &T::client_name), field("clientType", &T::client_type),
                      field("scopes", &T::scopes));
}
constexpr auto json_fields(json::Shape<RegisterClientResponse>) {
  using T = RegisterClientResponse;
  // request_id has no entry in the response tables because it doesn't come from the JSON body; run
  // sets it.
  return json::fields(field("clientId", &T::client_id), field("clientSecret", &T::client_secret),
                      field("clientIdIssuedAt", &T::client_id_issued_at),
                      field("clientSecretExpiresAt", &T::client_secret_expires_at));
}
constexpr auto json_fields(json::Shape<StartDeviceAuthorizationRequest>) {
  using T = StartDeviceAuthorizationRequest;
  return json::fields(field("clientId", &T::client_id), field("clientSecret", &T::client_secret),
                      field("startUrl", &T::start_url));
}
constexpr auto json_fields(json::Shape<StartDeviceAuthorizationResponse>) {
  using T = StartDeviceAuthorizationResponse;
  return json::fields(field("deviceCode", &T::device_code), field("userCode", &T::user_code),
                      field("verificationUri", &T::verification_uri),
                      field("verificationUriComplete", &T::verification_uri_complete),
                      field("expiresIn", &T::expires_in), field("interval", &T::interval));
}
// One table serves the different grants. Which of the code, token and verifier members matter
// depends on grant_type, and nothing here checks that they agree.
constexpr auto json_fields(json::Shape<CreateTokenRequest>) {
  using T = CreateTokenRequest;
  return json::fields(field("clientId", &T::client_id), field("clientSecret", &T::client_secret),
                      field("grantType", &T::grant_type), field("deviceCode", &T::device_code), field("code", &T::code),
                      field("refreshToken", &T::refresh_token), field("scope", &T::scope),
                      field("redirectUri", &T::redirect_uri), field("codeVerifier", &T::code_verifier));
}
constexpr auto json_fields(json::Shape<CreateTokenResponse>) {
  using T = CreateTokenResponse;
  return json::fields(field("accessToken", &T::access_token), field("tokenType", &T::token_type),
                      field("expiresIn", &T::expires_in), field("refreshToken", &T::refresh_token),
                      field("idToken", &T::id_token));
}

namespace {

// The OAuth members of an error reply.
struct OAuthError {
  std::optional<std::string> error{};
  std::optional<std::string> error_description{};
};
// These are OAuth's snake_case names, unlike the camelCase used by the service's own records
// above.
constexpr auto json_fields(json::Shape<OAuthError>) {
  return json::fields(field("error", &OAuthError::error), field("error_description", &OAuthError::error_description));
}

// Starts from the general JSON error and fills only what that left empty, so a code or message
// already found wins. With neither found, {"error":"slow_down","error_description":"wait"} gives
// the code SlowDownException and the message "wait".
ServiceError parse_oidc_error(const HttpResponse& response) {
  ServiceError error = parse_json_error(response);
  // Read as far as the text allows: what came before a fault still counts.
  OAuthError oauth;
  json::StreamReader in(response.body);
  // The peek keeps a body that is not an object, such as an HTML page from a proxy, away from the
  // record reader.
  if (in.peek() == json::StreamReader::Kind::object) (void)json::stream_read(in, oauth);
  if (!error.code && oauth.error) error.code = oidc_exception_name(*oauth.error);
  if (!error.message && oauth.error_description) error.message = oauth.error_description;
  return error;
}

// Shared path of the operations. The parameters are taken by value because the lambdas below refer
// to them across the co_await, when only copies in the coroutine frame are sure to be alive.
template <class Response>
async::Task<Outcome<Response>> run(std::shared_ptr<const ClientRuntime> runtime, std::string operation,
                                   std::string path, base::SecretString body,
                                   std::vector<base::SecretString> secrets = {}) {
  Response response;
  OperationCall call;
  call.operation = operation;
  // These operations identify the caller, where they do so at all, by members of the body, so no
  // AWS signature is made.
  call.sign = false;
  call.secrets = std::move(secrets);
  // Reads path and body without consuming them, so calling it again builds the same request.
  call.serialize = [&]() -> std::expected<HttpRequest, std::string> {
    return rest_json_request("POST", path, {}, std::string(body.expose()));
  };
  call.parse_error = parse_oidc_error;
  call.deserialize = [&response](const HttpResponse& r) { return json::read_record_text(r.body, response); };
  TypedInput input(path);
  auto invoking = runtime->invoke(std::move(call), input);
  std::expected<HttpResponse, CallFailure> result = co_await invoking;
  if (!result) {
    Outcome<Response> failed = std::unexpected(std::move(result.error()));
    co_return failed;
  }
  // Done after the invoke, since the id is taken from the HTTP response and not from the record
  // that deserialize filled.
  response.request_id = result->aws_request_id();
  Outcome<Response> ok = std::move(response);
  co_return ok;
}

}  // namespace

// Maps an OAuth error to the service's exception name by a linear search. A table is needed
// because the names don't follow mechanically: server_error becomes InternalServerException. An
// unlisted error comes back unchanged, so a caller still sees what the service said.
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

// Collects the secret values that the token request's body contains. The client secret is always
// there, the others only when set: a device-code request gives two entries, the client secret and
// the device code.
std::vector<base::SecretString> token_request_secrets(const CreateTokenRequest& request) {
  std::vector<base::SecretString> secrets{request.client_secret};
  if (request.refresh_token) secrets.push_back(*request.refresh_token);
  // These members are optional plain strings, so they are wrapped here. The loop holds pointers to
  // avoid copying the optionals; the first star reaches the optional, the second its text.
  for (const auto* text : {&request.device_code, &request.code, &request.code_verifier})
    if (*text) secrets.emplace_back(**text);
  return secrets;
}

}  // namespace

ServiceInfo SsoOidcClient::service_info() {
  return ServiceInfo{"ssoOidc", "SSO OIDC", "sso-oauth", {"SSO_OIDC", "sso_oidc", "oidc", ""}};
}

// The runtime is shared so that a running call holds its own reference to it.
SsoOidcClient::SsoOidcClient(ClientConfig config)
    : runtime_(std::make_shared<const ClientRuntime>(service_info(), std::move(config))) {}

// This is itself a coroutine and reads runtime_ when its body runs, so the client must still exist
// at that point. No secrets are listed, as the request holds only a name, a type and scopes.
async::Task<Outcome<RegisterClientResponse>> SsoOidcClient::register_client(RegisterClientRequest request) const {
  base::SecretString body(json::write_record_text(request));
  auto task = run<RegisterClientResponse>(runtime_, "RegisterClient", "/client/register", std::move(body));
  Outcome<RegisterClientResponse> result = co_await task;
  co_return result;
}

async::Task<Outcome<StartDeviceAuthorizationResponse>> SsoOidcClient::start_device_authorization(
    StartDeviceAuthorizationRequest request) const {
  // The request stays in this frame after being written out, so its client secret can still be
  // copied into the secrets list.
  base::SecretString body(json::write_record_text(request));
  auto task = run<StartDeviceAuthorizationResponse>(runtime_, "StartDeviceAuthorization", "/device_authorization",
                                                    std::move(body), {request.client_secret});
  Outcome<StartDeviceAuthorizationResponse> result = co_await task;
  co_return result;
}

async::Task<Outcome<CreateTokenResponse>> SsoOidcClient::create_token(CreateTokenRequest request) const {
  base::SecretString body(json::write_record_text(request));
  // The body already owns its text, so moving it doesn't affect the request that
  // token_request_secrets reads in the same call.
  auto task =
      run<CreateTokenResponse>(runtime_, "CreateToken", "/token", std::move(body), token_request_secrets(request));
  Outcome<CreateTokenResponse> result = co_await task;
  co_return result;
}

}  // namespace platform::aws::sso_oidc
