#pragma once

// The error value of the table browser (`ErrorResponse`), sent to the front
// end as the rejection of every table command, and `DynamoError`, the
// library's own error for failures outside a service call.

#include <corvabel/aws_tracing/aws_error.hpp>
#include <corvabel/aws_tracing/error_context.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <platform/aws/error_chain.hpp>
#include <platform/json/value.hpp>
#include <platform/json/writer.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace platform::aws {
class CallFailure;
}

namespace corvabel::dynamodb {

// Written without the members that are absent or empty.
struct ErrorMetadata {
  std::optional<std::string> service{};  // the service label ("DynamoDB", "AWS", ...)
  std::optional<std::string> operation{};
  std::map<std::string, std::string> aws_metadata{};  // at most "error_code" and "request_id"
  friend bool operator==(const ErrorMetadata&, const ErrorMetadata&) = default;
};

struct ErrorResponse {
  std::string error_type{};
  std::string message{};
  std::optional<std::string> request_id{};
  std::optional<std::uint16_t> status_code{};
  std::optional<std::string> aws_error_type{};
  std::optional<std::string> details{};
  ErrorMetadata metadata{};
  std::optional<aws_tracing::AwsError> aws_error{};  // JSON "awsError"
  std::vector<std::string> error_chain{};

  // "GeneralError" with the message and nothing else.
  [[nodiscard]] static ErrorResponse from_msg(std::string message);
  // Type from the AWS error code, else from the failure kind; the technical
  // message; request facts, raw text and chain copied; metadata from the
  // service label and operation; the record kept as "awsError".
  [[nodiscard]] static ErrorResponse from_aws_error(aws_tracing::AwsError error);
  // A failed DynamoDB client call (any operation, any failure case,
  // construction failures carrying a DynamoError included): its facts read
  // under `context`, then `from_aws_error`. The chain is the AWS error
  // record's, or `build_error_chain` of the failure when the record has none.
  [[nodiscard]] static ErrorResponse from_sdk_error_with_context(const platform::aws::CallFailure& failure,
                                                                 const aws_tracing::AwsErrorContext& context);
  // `from_sdk_error_with_context` under the default context (operation
  // "Unknown", service unknown): for callers that attach theirs later.
  [[nodiscard]] static ErrorResponse from_sdk_error(const platform::aws::CallFailure& failure);

  // The same response with its AWS error record rewritten for `context`, or,
  // without one, a record of kind unknown made from `message` and `details`;
  // metadata service and operation follow the record. Everything else
  // (type, message, request facts, chain, aws_metadata) stays.
  [[nodiscard]] ErrorResponse with_context(aws_tracing::AwsErrorContext context) &&;

  // For log lines: message, " (AWS Error: {code})", " [Request ID: {id}]",
  // then "\nError Chain:" and one "\n  - {entry}" per chain entry.
  [[nodiscard]] std::string display() const;

  // The rejection value of a command: the JSON object of `to_json`.
  [[nodiscard]] platform::json::Value to_ipc_error() const;

  friend bool operator==(const ErrorResponse&, const ErrorResponse&) = default;
};

// Keys in order: "error_type", "message", "request_id", "status_code",
// "aws_error_type", "details" (null when absent), "metadata", then "awsError"
// only when present and "error_chain" only when not empty.
void to_json(platform::json::Writer& w, const ErrorMetadata& metadata);
void to_json(platform::json::Writer& w, const ErrorResponse& response);

// The `error_type` of a failure without an AWS error code ("ServiceError",
// "TimeoutError", "DispatchFailure", ..., "UnknownError").
[[nodiscard]] std::string_view error_type_name(aws_tracing::AwsFailureKind kind) noexcept;

// A failure that happens before or outside a service call (a key that
// cannot be converted, a client that cannot be built), raised as the
// construction failure of a call so that it travels the road of any other
// failed call.
class DynamoError final : public platform::aws::ChainError {
 public:
  explicit DynamoError(std::string message, platform::aws::ChainErrorPtr source = nullptr,
                       std::optional<aws_tracing::AwsError> aws_error = std::nullopt);

  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  [[nodiscard]] const std::optional<aws_tracing::AwsError>& aws_error() const noexcept { return aws_error_; }

  // "{message}", or "{message}: {source display}".
  [[nodiscard]] std::string display_text() const override;
  [[nodiscard]] const platform::aws::ChainError* source() const override { return source_.get(); }
  // Every field by name, for error chains and logs.
  [[nodiscard]] std::string diagnostic_text() const;

 private:
  std::string message_;
  platform::aws::ChainErrorPtr source_;
  std::optional<aws_tracing::AwsError> aws_error_;
};

// One entry per error of the chain, outermost first, each the error's
// detailed description (call failures and DynamoErrors name their fields;
// other errors give their display text).
[[nodiscard]] std::vector<std::string> build_error_chain(const platform::aws::ChainError& error);

}  // namespace corvabel::dynamodb
