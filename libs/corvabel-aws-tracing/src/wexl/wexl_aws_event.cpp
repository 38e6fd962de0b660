/*
 * Turns the end of an AWS call into an AwsError and passes call events to their sink.
 * invocation_error sorts the SDK failure into a kind, fills an extraction with the event's status
 * and request id, a retry decision and a stock message, and has aws_error_from_extraction join it
 * with the event's context. For the operations in the table below, the service error's own code
 * and message are merged in last, over the stock text. Call ids come from one atomic counter
 * shared by the callers of next_call_id.
 */
#include "corvabel/aws_tracing/wexl/wexl_aws_event.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <utility>

#include <platform/aws/service_error.hpp>

#include "corvabel/aws_tracing/aws_failure_extraction.hpp"

namespace corvabel::aws_tracing::wexl {
namespace {

namespace aws = platform::aws;

// Starts at 1 and fetch_add hands out the value before the increment, so the first call gets 1 and
// concurrent calls get different ids.
std::atomic<std::uint64_t> g_next_call_id{1};

struct ReadOperation {
  std::string_view tag;
  std::string_view operation;
};

// The operations of a run whose service errors carry their code and message
// into the event's error.
constexpr std::array<ReadOperation, 24> kReadOperations = {{
    {"dynamodb", "BatchGetItem"},
    {"dynamodb", "BatchWriteItem"},
    {"dynamodb", "CreateTable"},
    {"dynamodb", "DeleteItem"},
    {"dynamodb", "DeleteTable"},
    {"dynamodb", "DescribeTable"},
    {"dynamodb", "DescribeTimeToLive"},
    {"dynamodb", "GetItem"},
    {"dynamodb", "ListTables"},
    {"dynamodb", "PutItem"},
    {"dynamodb", "Query"},
    {"dynamodb", "Scan"},
    {"dynamodb", "TransactGetItems"},
    {"dynamodb", "TransactWriteItems"},
    {"dynamodb", "UpdateItem"},
    {"dynamodb", "UpdateTimeToLive"},
    {"athena", "GetQueryExecution"},
    {"athena", "GetQueryResults"},
    {"athena", "GetTableMetadata"},
    {"athena", "ListDatabases"},
    {"athena", "ListTableMetadata"},
    {"athena", "StartQueryExecution"},
    {"athena", "StopQueryExecution"},
    {"s3", "GetObject"},
}};

// Both parts must match exactly, case included: "dynamodb" with "Scan" is listed, "DynamoDB" with
// "Scan" is not.
bool read_operation(std::string_view tag, std::string_view operation) {
  return std::any_of(kReadOperations.begin(), kReadOperations.end(),
                     [&](const ReadOperation& r) { return r.tag == tag && r.operation == operation; });
}

// A null failure gives unknown, and so does a construction failure. A dispatch failure whose
// connector reports a timeout counts as a timeout, which changes the message but not the retry
// decision.
AwsFailureKind kind_of(const aws::CallFailure* failure) {
  if (failure == nullptr) return AwsFailureKind::unknown;
  switch (failure->failure_case()) {
    case aws::FailureCase::service:
      return AwsFailureKind::service;
    case aws::FailureCase::timeout:
      return AwsFailureKind::timeout;
    case aws::FailureCase::dispatch: {
      const aws::ConnectorError* connector = failure->connector_error();
      if (connector != nullptr && connector->kind() == aws::ConnectorErrorKind::timeout) return AwsFailureKind::timeout;
      return AwsFailureKind::dispatch;
    }
    case aws::FailureCase::response:
      return AwsFailureKind::response;
    case aws::FailureCase::construction:
      break;
  }
  return AwsFailureKind::unknown;
}

const char* message_of(AwsFailureKind kind) {
  switch (kind) {
    case AwsFailureKind::service:
      return "AWS returned a service error";
    case AwsFailureKind::timeout:
      return "AWS request timed out";
    case AwsFailureKind::dispatch:
      return "Could not dispatch AWS request";
    case AwsFailureKind::response:
      return "Could not decode AWS response";
    default:
      break;
  }
  return "AWS invocation ended without a confirmed completion";
}

// The result borrows the characters of s, so it must not outlive that string.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

}  // namespace

// Drops the event when the handle is empty or what it points to is. The event is taken by value,
// so a caller that needs it afterwards passes a copy.
void publish(const WexlAwsEventSink& sink, WexlAwsEvent event) {
  if (sink && *sink) (*sink)(std::move(event));
}

std::uint64_t next_call_id() { return g_next_call_id.fetch_add(1, std::memory_order_seq_cst); }

AwsError invocation_error(const WexlAwsEvent& event, const aws::CallFailure* failure) {
  const AwsFailureKind kind = kind_of(failure);
  AwsFailureExtraction extraction(kind);
  extraction.http_status = event.http_status;
  extraction.aws_request_id = event.aws_request_id;
  // These two kinds are retryable whatever the status. For the others the status decides, and
  // without one the decision stays open.
  if (kind == AwsFailureKind::timeout || kind == AwsFailureKind::dispatch) {
    extraction.retryable = true;
  } else if (event.http_status) {
    apply_status_rule(extraction.retryable, *event.http_status);
  }
  extraction.message = message_of(kind);
  if (kind == AwsFailureKind::service) {
    // Safe to dereference without a check, as kind_of gives service only for a non-null failure.
    const aws::ServiceError* error = failure->service_error();
    if (error != nullptr && read_operation(error->service, error->operation)) {
      std::optional<std::string> request_id;
      if (const std::string* id = error->extra("aws_request_id")) request_id = *id;
      // Runs after the status rule because a known code overrides it: ThrottlingException with
      // status 400 goes from not retryable to retryable.
      extraction.apply_aws_metadata(std::nullopt, std::nullopt, view(error->code), view(error->message),
                                    std::move(request_id), event.http_status, false);
    }
  }
  return aws_error_from_extraction(event.context, std::move(extraction));
}

}  // namespace corvabel::aws_tracing::wexl
