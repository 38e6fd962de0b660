/*
 * Gathers failed AWS calls and plain messages into one ErrorResponse and renders it as text or
 * JSON. An SDK failure is first mapped to an AwsError, whose fields are then copied out and which
 * is itself kept in the response; with_context can later rework that record. For the IPC form the
 * response is written by the to_json functions and parsed back into a tree. DynamoError is the
 * exception-side counterpart: a message with an optional source, which build_error_chain follows
 * link by link.
 */
#include "corvabel/dynamodb/dynamo_error.hpp"

#include <fmt/format.h>

#include <array>
#include <corvabel/aws_tracing/sdk_failure.hpp>
#include <corvabel/aws_tracing/user_messages.hpp>
#include <platform/aws/call_failure.hpp>
#include <platform/json/parser.hpp>
#include <utility>

namespace corvabel::dynamodb {
namespace json = platform::json;
using aws_tracing::AwsError;
using aws_tracing::AwsFailureKind;

// The enumerator's number is the index, so the names must stay in the declaration order of
// AwsFailureKind. A number of 11 or more gives "UnknownError" instead of reading past the table.
std::string_view error_type_name(AwsFailureKind kind) noexcept {
  static constexpr std::array<std::string_view, 11> kNames = {
      "ServiceError",  "TimeoutError", "DispatchFailure", "ResponseError", "ConstructionFailure", "CredentialsFailure",
      "ConfigFailure", "TlsFailure",   "Cancelled",       "Skipped",       "UnknownError",
  };
  const auto index = static_cast<std::size_t>(kind);
  return index < kNames.size() ? kNames[index] : "UnknownError";
}

ErrorResponse ErrorResponse::from_msg(std::string message) {
  ErrorResponse r;
  r.error_type = "GeneralError";
  r.message = std::move(message);
  return r;
}

// The type is the service's own code when there is one, else the name of the failure kind, such as
// "TimeoutError". The fields are copied before the record is moved into aws_error at the end;
// moving it earlier would leave them empty.
ErrorResponse ErrorResponse::from_aws_error(AwsError error) {
  ErrorResponse r;
  r.error_type = error.aws_error_code ? *error.aws_error_code : std::string(error_type_name(error.failure_kind));
  r.message = error.message;
  r.request_id = error.aws_request_id;
  r.status_code = error.http_status;
  r.aws_error_type = error.aws_error_code;
  r.details = error.raw;
  if (error.error_chain) r.error_chain = *error.error_chain;
  r.metadata.service = std::string(aws_tracing::label(error.service));
  r.metadata.operation = error.operation;
  if (error.aws_error_code) r.metadata.aws_metadata.emplace("error_code", *error.aws_error_code);
  if (error.aws_request_id) r.metadata.aws_metadata.emplace("request_id", *error.aws_request_id);
  r.aws_error = std::move(error);
  return r;
}

ErrorResponse ErrorResponse::from_sdk_error_with_context(const platform::aws::CallFailure& failure,
                                                         const aws_tracing::AwsErrorContext& context) {
  ErrorResponse r = from_aws_error(aws_tracing::map_aws_sdk_error(context, failure));
  // The mapping's own chain wins; one is built from the failure only when the mapping gave none.
  if (r.error_chain.empty()) r.error_chain = build_error_chain(failure);
  return r;
}

ErrorResponse ErrorResponse::from_sdk_error(const platform::aws::CallFailure& failure) {
  return from_sdk_error_with_context(failure, aws_tracing::AwsErrorContext{});
}

// Consumes the response. Without an AWS record one is made from the message and details, so the
// result always carries a record. Only the service, the operation and the record change:
// error_type, message, request_id and the rest keep their earlier values.
ErrorResponse ErrorResponse::with_context(aws_tracing::AwsErrorContext context) && {
  std::optional<AwsError> taken = std::exchange(aws_error, std::nullopt);
  AwsError record = taken ? aws_tracing::apply_error_context(context, std::move(*taken))
                          : aws_tracing::unknown_error(context, message, details);
  metadata.service = std::string(aws_tracing::label(record.service));
  metadata.operation = record.operation;
  aws_error = std::move(record);
  return std::move(*this);
}

// Message "Denied", code "X" and request "R1" give "Denied (AWS Error: X) [Request ID: R1]"; chain
// entries follow on lines of their own.
std::string ErrorResponse::display() const {
  std::string out = message;
  if (aws_error_type) out += fmt::format(" (AWS Error: {})", *aws_error_type);
  if (request_id) out += fmt::format(" [Request ID: {}]", *request_id);
  if (!error_chain.empty()) {
    out += "\nError Chain:";
    for (const std::string& entry : error_chain) out += fmt::format("\n  - {}", entry);
  }
  return out;
}

json::Value ErrorResponse::to_ipc_error() const {
  // Writing our own record cannot fail; the text always parses back.
  auto parsed = json::parse(json::to_json_text(*this));
  // The caller still gets a readable JSON string here, never an empty result.
  if (!parsed) return json::Value(display());
  return std::move(*parsed);
}

// Absent parts are left out, so a response made by from_msg writes its metadata as {}.
void to_json(json::Writer& w, const ErrorMetadata& m) {
  w.begin_object();
  if (m.service) w.member("service", *m.service);
  if (m.operation) w.member("operation", *m.operation);
  if (!m.aws_metadata.empty()) w.member("aws_metadata", m.aws_metadata);
  w.end_object();
}

void to_json(json::Writer& w, const ErrorResponse& r) {
  w.begin_object()
      .member("error_type", r.error_type)
      .member("message", r.message)
      .member("request_id", r.request_id)
      .member("status_code", r.status_code ? std::optional<unsigned>(*r.status_code) : std::nullopt)
      .member("aws_error_type", r.aws_error_type)
      .member("details", r.details)
      .member("metadata", r.metadata);
  // These two members are written only when they hold something; readers must accept their
  // absence.
  if (r.aws_error) w.member("awsError", *r.aws_error);
  if (!r.error_chain.empty()) w.member("error_chain", r.error_chain);
  w.end_object();
}

DynamoError::DynamoError(std::string message, platform::aws::ChainErrorPtr source,
                         std::optional<aws_tracing::AwsError> aws_error)
    : message_(std::move(message)), source_(std::move(source)), aws_error_(std::move(aws_error)) {}

// The source adds its own source in turn, so nested errors read "outer: middle: inner".
std::string DynamoError::display_text() const {
  if (source_) return fmt::format("{}: {}", message_, source_->display_text());
  return message_;
}

// Debug form: {:?} quotes and escapes the texts, and a source appears by its display text, not its
// diagnostic one.
std::string DynamoError::diagnostic_text() const {
  const std::string source = source_ ? fmt::format("Some({:?})", source_->display_text()) : "None";
  const std::string aws = aws_error_ ? fmt::format("Some({})", aws_tracing::diagnostic_text(*aws_error_)) : "None";
  return fmt::format("DynamoError {{ message: {:?}, source: {}, aws_error: {} }}", message_, source, aws);
}

// Lists the error itself first and its root cause last. The two known types give their fuller
// debug texts; any other link gives its display text.
std::vector<std::string> build_error_chain(const platform::aws::ChainError& error) {
  std::vector<std::string> chain;
  for (const platform::aws::ChainError* e = &error; e != nullptr; e = e->source()) {
    if (const auto* call = dynamic_cast<const platform::aws::CallFailure*>(e)) {
      chain.push_back(call->debug_text());
    } else if (const auto* own = dynamic_cast<const DynamoError*>(e)) {
      chain.push_back(own->diagnostic_text());
    } else {
      chain.push_back(e->display_text());
    }
  }
  return chain;
}

}  // namespace corvabel::dynamodb
