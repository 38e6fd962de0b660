#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/async/task.hpp"
#include "platform/aws/call_failure.hpp"
#include "platform/aws/client_config.hpp"
#include "platform/aws/client_runtime.hpp"

namespace platform::aws::s3 {

template <class T>
using Outcome = std::expected<T, CallFailure>;

// GetObject with the bucket and the key only: no ranges, versions or
// conditions.
struct GetObjectRequest {
  std::string bucket{};
  std::string key{};
};

struct GetObjectResponse {
  // The whole object; empty when the body went to a sink.
  std::string body{};
  std::optional<std::uint64_t> content_length{};
  std::optional<std::string> content_type{};
  std::optional<std::string> request_id{};
};

// The modelled error variants of GetObject; any other code is unhandled.
enum class GetObjectErrorKind { no_such_key, invalid_object_state, unhandled };

// The variant a failed GetObject stands for; unhandled for failures that are
// not service errors.
[[nodiscard]] GetObjectErrorKind get_object_error_kind(const CallFailure& failure);

// The S3 client (REST-XML). Addressing: the bucket in the host name
// ("bucket.s3.eu-west-1.amazonaws.com") on the regional endpoint, path-style
// ("endpoint/bucket/key") whenever an endpoint is configured (the client's
// own, the environment's or the profile's) and for bucket names that cannot
// be a host label under TLS (dots, capitals). Keys are percent-encoded per
// "/"-separated segment. Error replies are read from their XML <Error>, the
// request ids from "x-amz-request-id" (kept under "aws_request_id") and
// "x-amz-id-2" (under "s3_extended_request_id").
class S3Client {
 public:
  explicit S3Client(ClientConfig config);

  static ServiceInfo service_info();
  const ClientConfig& config() const { return runtime_->config(); }

  // The object collected into the response.
  async::Task<Outcome<GetObjectResponse>> get_object(GetObjectRequest request) const;
  // The object handed to `sink` piece by piece as it arrives (from the
  // transport's thread); the response's body stays empty.
  async::Task<Outcome<GetObjectResponse>> get_object_to(GetObjectRequest request,
                                                        std::function<void(std::string_view)> sink) const;

 private:
  std::shared_ptr<const ClientRuntime> runtime_;
};

}  // namespace platform::aws::s3
