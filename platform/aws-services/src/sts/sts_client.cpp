/*
 * Calls STS over the AWS query protocol: named parameters go out, an XML document comes back. Each
 * client method collects its parameters and passes run a small reader for its own result element.
 * run drives the runtime, and its deserialize step first opens the response envelope and then lets
 * the reader copy values out. The readers tell an absent element from a broken one: absent leaves
 * the optional empty, while incomplete credentials or user data fail the reply.
 */
#include "platform/aws/sts/sts_client.hpp"

#include <charconv>
#include <pugixml.hpp>

#include "platform/aws/protocols.hpp"
#include "platform/base/rfc3339.hpp"

namespace platform::aws::sts {

namespace {

constexpr const char* kVersion = "2011-06-15";

// A missing element gives nullopt, but an empty one such as <Arn/> gives an empty string. The text
// is copied, so it outlives the XML document.
std::optional<std::string> text_of(const pugi::xml_node& parent, const char* name) {
  pugi::xml_node node = parent.child(name);
  if (!node) return std::nullopt;
  return std::string(node.text().get());
}

// Accepts a number only when it is the entire text and fits 32 bits: "42" gives 42, while "42%", "
// 42", an empty text and "3000000000" give nullopt. A malformed number therefore looks like a
// missing one and doesn't fail the reply.
std::optional<std::int32_t> int_of(const pugi::xml_node& parent, const char* name) {
  auto text = text_of(parent, name);
  if (!text) return std::nullopt;
  std::int32_t value = 0;
  auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || p != text->data() + text->size()) return std::nullopt;
  return value;
}

// Opens "<{op}Response><{op}Result>"; false when the body is not that.
bool open_result(const HttpResponse& response, const std::string& operation, pugi::xml_document& doc,
                 pugi::xml_node& result, std::optional<std::string>& request_id) {
  if (!doc.load_buffer(response.body.data(), response.body.size())) return false;
  // Names are matched as written. For GetCallerIdentity the root must be GetCallerIdentityResponse
  // and its child GetCallerIdentityResult.
  pugi::xml_node root = doc.child((operation + "Response").c_str());
  if (!root) return false;
  // The node is a handle into doc, so the caller must keep doc alive while it uses result.
  result = root.child((operation + "Result").c_str());
  if (!result) return false;
  request_id = response.aws_request_id();
  // The id in the HTTP response comes first, the one in the XML is the fallback. If
  // ResponseMetadata is missing, pugixml yields a null node, whose lookup is empty too.
  if (!request_id) request_id = text_of(root.child("ResponseMetadata"), "RequestId");
  return true;
}

// True with out untouched when there is no Credentials element; false when there is one but a part
// is missing or the expiry can't be parsed. A partial set is never handed out.
bool read_credentials(const pugi::xml_node& result, std::optional<TemporaryCredentials>& out) {
  pugi::xml_node node = result.child("Credentials");
  if (!node) return true;
  auto key = text_of(node, "AccessKeyId");
  auto secret = text_of(node, "SecretAccessKey");
  auto token = text_of(node, "SessionToken");
  auto expiration = text_of(node, "Expiration");
  if (!key || !secret || !token || !expiration) return false;
  auto expiry = base::parse_rfc3339(*expiration);
  if (!expiry) return false;
  // Converts to the system clock's own tick, dropping any finer fraction. The expiry is kept
  // twice, as this time point and as the service's original text.
  auto at = std::chrono::time_point_cast<std::chrono::system_clock::duration>(*expiry);
  out = TemporaryCredentials{Credentials(std::move(*key), std::move(*secret), std::move(*token), at, "sts"),
                             std::move(*expiration)};
  return true;
}

// Same rule as for the credentials: an absent element is fine, one without both its id and its ARN
// is not.
bool read_user(const pugi::xml_node& result, std::optional<AssumedRoleUser>& out) {
  pugi::xml_node node = result.child("AssumedRoleUser");
  if (!node) return true;
  auto id = text_of(node, "AssumedRoleId");
  auto arn = text_of(node, "Arn");
  if (!id || !arn) return false;
  out = AssumedRoleUser{std::move(*id), std::move(*arn)};
  return true;
}

// Adds nothing for an unset value, but a set empty string is still sent, as a parameter with an
// empty value.
void add(QueryParams& params, const char* name, const std::optional<std::string>& value) {
  if (value) params.emplace_back(name, *value);
}
void add(QueryParams& params, const char* name, const std::optional<std::int32_t>& value) {
  if (value) params.emplace_back(name, std::to_string(*value));
}

// Shared path of the operations. Parameters, operation name and reader are held by value in the
// coroutine frame because the callbacks refer to them until the invoke has finished.
template <class Response, class Read>
async::Task<Outcome<Response>> run(std::shared_ptr<const ClientRuntime> runtime, std::string operation,
                                   QueryParams params, bool sign, Read read,
                                   std::vector<base::SecretString> secrets = {}) {
  Response response;
  OperationCall call;
  call.operation = operation;
  call.sign = sign;
  call.secrets = std::move(secrets);
  call.serialize = [&params, &operation]() -> std::expected<HttpRequest, std::string> {
    return query_request(operation, kVersion, params);
  };
  call.parse_error = [](const HttpResponse& r) { return parse_query_error(r); };
  // doc and result exist only for this callback, so a reader must copy what it keeps. The reader
  // runs only once the envelope has opened, and a false from either makes the whole step false.
  call.deserialize = [&response, &operation, &read](const HttpResponse& r) {
    pugi::xml_document doc;
    pugi::xml_node result;
    return open_result(r, operation, doc, result, response.request_id) && read(result, response);
  };
  TypedInput input(params);
  auto invoking = runtime->invoke(std::move(call), input);
  std::expected<HttpResponse, CallFailure> result = co_await invoking;
  // Moves each value into a SecretString that ends with its iteration, on success and failure
  // alike. It has to follow the await, because the serialize callback reads params; afterwards
  // their values must not be used.
  for (auto& [name, value] : params) base::SecretString wipe(std::move(value));
  if (!result) {
    Outcome<Response> failed = std::unexpected(std::move(result.error()));
    co_return failed;
  }
  Outcome<Response> ok = std::move(response);
  co_return ok;
}

}  // namespace

ServiceInfo StsClient::service_info() { return ServiceInfo{"sts", "STS", "sts", {"STS", "sts", "sts", "sts-fips"}}; }

StsClient::StsClient(ClientConfig config)
    : runtime_(std::make_shared<const ClientRuntime>(service_info(), std::move(config))) {}

// A plain function returning run's task, not a coroutine: runtime_ is copied while the call is
// made, so the task doesn't depend on the client staying alive. The reader accepts a reply even
// when elements are missing.
async::Task<Outcome<GetCallerIdentityResponse>> StsClient::get_caller_identity() const {
  return run<GetCallerIdentityResponse>(runtime_, "GetCallerIdentity", {}, true,
                                        [](const pugi::xml_node& result, GetCallerIdentityResponse& r) {
                                          r.user_id = text_of(result, "UserId");
                                          r.account = text_of(result, "Account");
                                          r.arn = text_of(result, "Arn");
                                          return true;
                                        });
}

// Every parameter is optional, so an empty request sends none of these. A duration of 900 is sent
// as DurationSeconds with the text "900".
async::Task<Outcome<GetSessionTokenResponse>> StsClient::get_session_token(GetSessionTokenRequest request) const {
  QueryParams params;
  add(params, "DurationSeconds", request.duration_seconds);
  add(params, "SerialNumber", request.serial_number);
  add(params, "TokenCode", request.token_code);
  return run<GetSessionTokenResponse>(
      runtime_, "GetSessionToken", std::move(params), true,
      [](const pugi::xml_node& result, GetSessionTokenResponse& r) { return read_credentials(result, r.credentials); });
}

async::Task<Outcome<AssumeRoleResponse>> StsClient::assume_role(AssumeRoleRequest request) const {
  QueryParams params;
  // The role and session name are sent even when empty; the rest only when set.
  params.emplace_back("RoleArn", request.role_arn);
  params.emplace_back("RoleSessionName", request.role_session_name);
  add(params, "DurationSeconds", request.duration_seconds);
  add(params, "ExternalId", request.external_id);
  add(params, "Policy", request.policy);
  add(params, "SerialNumber", request.serial_number);
  add(params, "TokenCode", request.token_code);
  add(params, "SourceIdentity", request.source_identity);
  return run<AssumeRoleResponse>(
      runtime_, "AssumeRole", std::move(params), true, [](const pugi::xml_node& result, AssumeRoleResponse& r) {
        r.packed_policy_size = int_of(result, "PackedPolicySize");
        r.source_identity = text_of(result, "SourceIdentity");
        // If the credentials are broken the user isn't read, and the reply fails either way.
        return read_credentials(result, r.credentials) && read_user(result, r.assumed_role_user);
      });
}

// Sent unsigned, because the web identity token is the proof of identity and the caller may have
// no AWS credentials yet.
async::Task<Outcome<AssumeRoleWithWebIdentityResponse>> StsClient::assume_role_with_web_identity(
    AssumeRoleWithWebIdentityRequest request) const {
  QueryParams params;
  params.emplace_back("RoleArn", request.role_arn);
  params.emplace_back("RoleSessionName", request.role_session_name);
  // The token has to be plain text in the parameters. It is therefore also listed among the call's
  // secrets, and run clears this copy out of params after the call.
  params.emplace_back("WebIdentityToken", std::string(request.web_identity_token.expose()));
  add(params, "ProviderId", request.provider_id);
  add(params, "DurationSeconds", request.duration_seconds);
  add(params, "Policy", request.policy);
  return run<AssumeRoleWithWebIdentityResponse>(
      runtime_, "AssumeRoleWithWebIdentity", std::move(params), false,
      [](const pugi::xml_node& result, AssumeRoleWithWebIdentityResponse& r) {
        r.subject_from_web_identity_token = text_of(result, "SubjectFromWebIdentityToken");
        r.provider = text_of(result, "Provider");
        r.audience = text_of(result, "Audience");
        r.source_identity = text_of(result, "SourceIdentity");
        return read_credentials(result, r.credentials) && read_user(result, r.assumed_role_user);
      },
      {request.web_identity_token});
}

}  // namespace platform::aws::sts
