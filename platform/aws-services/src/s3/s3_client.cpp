#include "platform/aws/s3/s3_client.hpp"

#include <charconv>
#include <pugixml.hpp>

#include "platform/aws/protocols.hpp"

namespace platform::aws::s3 {

namespace {

// A bucket name that can stand as one DNS label before the service host and
// still match its TLS certificate: 3 to 63 lower-case letters, digits and
// hyphens, beginning and ending with a letter or digit.
bool virtual_host_compatible(std::string_view bucket) {
  if (bucket.size() < 3 || bucket.size() > 63) return false;
  for (char c : bucket) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return bucket.front() != '-' && bucket.back() != '-';
}

ServiceError parse_s3_error(const HttpResponse& response) {
  ServiceError error;
  if (auto id = response.headers.get("x-amz-request-id")) error.extras["aws_request_id"] = std::string(*id);
  if (auto id = response.headers.get("x-amz-id-2")) error.extras["s3_extended_request_id"] = std::string(*id);
  pugi::xml_document doc;
  if (!response.body.empty() && doc.load_buffer(response.body.data(), response.body.size())) {
    pugi::xml_node err = doc.child("Error");
    if (err) {
      if (auto code = err.child("Code")) error.code = code.text().get();
      if (auto message = err.child("Message")) error.message = message.text().get();
      if (!error.extras.contains("aws_request_id")) {
        if (auto id = err.child("RequestId")) error.extras["aws_request_id"] = id.text().get();
      }
      if (!error.extras.contains("s3_extended_request_id")) {
        if (auto id = err.child("HostId")) error.extras["s3_extended_request_id"] = id.text().get();
      }
    }
  }
  // A reply without a body (a HEAD, or a proxy's bare status) still names
  // the common cases.
  if (!error.code && response.status == 404) error.code = "NotFound";
  return error;
}

std::optional<std::uint64_t> content_length_of(const HttpResponse& response) {
  auto header = response.headers.get("content-length");
  if (!header) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(header->data(), header->data() + header->size(), value);
  if (ec != std::errc() || end != header->data() + header->size()) return std::nullopt;
  return value;
}

async::Task<Outcome<GetObjectResponse>> run_get_object(std::shared_ptr<const ClientRuntime> runtime,
                                                       GetObjectRequest request,
                                                       std::function<void(std::string_view)> sink) {
  GetObjectResponse response;
  OperationCall call;
  call.operation = "GetObject";
  call.serialize = [&request]() -> std::expected<HttpRequest, std::string> {
    if (request.bucket.empty()) return std::unexpected(std::string("a bucket name is required"));
    if (request.key.empty()) return std::unexpected(std::string("an object key is required"));
    HttpRequest http;
    http.method = "GET";
    http.path = "/" + encode_path_label(request.bucket) + "/" + encode_path_label(request.key, true);
    return http;
  };
  call.route = [&request](HttpRequest& http, const Endpoint& endpoint) {
    if (endpoint.origin != "default" || !virtual_host_compatible(request.bucket)) return;
    const std::string prefix = "/" + encode_path_label(request.bucket);
    http.host = request.bucket + "." + http.host;
    http.path = http.path.substr(prefix.size());
  };
  call.parse_error = [](const HttpResponse& r) { return parse_s3_error(r); };
  const bool to_sink = static_cast<bool>(sink);
  call.deserialize = [&response, to_sink](const HttpResponse& r) {
    if (!to_sink) response.body = r.body;
    response.content_length = content_length_of(r);
    if (auto type = r.headers.get("content-type")) response.content_type = std::string(*type);
    if (auto id = r.headers.get("x-amz-request-id")) response.request_id = std::string(*id);
    return true;
  };
  call.body_sink = std::move(sink);
  TypedInput input(request);
  auto invoking = runtime->invoke(std::move(call), input);
  std::expected<HttpResponse, CallFailure> result = co_await invoking;
  if (!result) {
    Outcome<GetObjectResponse> failed = std::unexpected(std::move(result.error()));
    co_return failed;
  }
  Outcome<GetObjectResponse> ok = std::move(response);
  co_return ok;
}

}  // namespace

GetObjectErrorKind get_object_error_kind(const CallFailure& failure) {
  const ServiceError* error = failure.service_error();
  if (!error) return GetObjectErrorKind::unhandled;
  if (error->is("NoSuchKey")) return GetObjectErrorKind::no_such_key;
  if (error->is("InvalidObjectState")) return GetObjectErrorKind::invalid_object_state;
  return GetObjectErrorKind::unhandled;
}

ServiceInfo S3Client::service_info() {
  ServiceInfo info{"s3", "S3", "s3", {"S3", "s3", "s3", "s3-fips"}};
  info.s3_signing = true;
  return info;
}

S3Client::S3Client(ClientConfig config)
    : runtime_(std::make_shared<const ClientRuntime>(service_info(), std::move(config))) {}

async::Task<Outcome<GetObjectResponse>> S3Client::get_object(GetObjectRequest request) const {
  return run_get_object(runtime_, std::move(request), nullptr);
}

async::Task<Outcome<GetObjectResponse>> S3Client::get_object_to(GetObjectRequest request,
                                                                std::function<void(std::string_view)> sink) const {
  return run_get_object(runtime_, std::move(request), std::move(sink));
}

}  // namespace platform::aws::s3
