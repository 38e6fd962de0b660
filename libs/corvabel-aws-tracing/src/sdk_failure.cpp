/*
 * Turns a failed SDK call into an AwsFailureExtraction and, through map_aws_sdk_error, into an
 * AwsError for a given context. The failure's case first sets the kind, message and retry advice,
 * and then inspect_error_chain adds frames and facts from the causes.
 */
#include "corvabel/aws_tracing/sdk_failure.hpp"

#include <utility>

#include "corvabel/aws_tracing/error_chain.hpp"

namespace corvabel::aws_tracing {
namespace {

namespace aws = platform::aws;

AwsFailureKind kind_of(const aws::CallFailure& failure) {
  // Cancellation is tested before the failure case, so a cancelled call is reported as cancelled
  // whatever case it carries.
  if (failure.cancelled()) return AwsFailureKind::cancelled;
  switch (failure.failure_case()) {
    case aws::FailureCase::construction:
      return AwsFailureKind::construction;
    case aws::FailureCase::timeout:
      return AwsFailureKind::timeout;
    case aws::FailureCase::dispatch:
      return AwsFailureKind::dispatch;
    case aws::FailureCase::response:
      return AwsFailureKind::response;
    case aws::FailureCase::service:
      break;
  }
  return AwsFailureKind::service;
}

// `other` and any unlisted value share the last text, which also serves a dispatch failure without
// a connector error.
const char* dispatch_message(aws::ConnectorErrorKind kind) {
  switch (kind) {
    case aws::ConnectorErrorKind::timeout:
      return "Network request timed out";
    case aws::ConnectorErrorKind::user:
      return "Request dispatch failed";
    case aws::ConnectorErrorKind::io:
      return "Network connection failed";
    case aws::ConnectorErrorKind::other:
      break;
  }
  return "Network dispatch failed";
}

}  // namespace

AwsFailureExtraction extract_aws_failure(const aws::CallFailure& failure) {
  AwsFailureExtraction extraction(kind_of(failure));
  if (failure.cancelled()) {
    // The caller gave the call up: nothing failed on the wire and a retry
    // would only repeat what the user stopped.
    extraction.message = "Request cancelled";
    extraction.retryable = false;
  } else {
    switch (failure.failure_case()) {
      case aws::FailureCase::construction:
        extraction.message = "Could not build AWS request";
        extraction.retryable = false;
        break;
      case aws::FailureCase::timeout:
        extraction.message = "Request timed out";
        extraction.retryable = true;
        break;
      case aws::FailureCase::dispatch: {
        const aws::ConnectorError* connector = failure.connector_error();
        extraction.retryable = true;
        // A missing connector error is treated as `other`, giving "Network dispatch failed".
        extraction.message = dispatch_message(connector ? connector->kind() : aws::ConnectorErrorKind::other);
        break;
      }
      case aws::FailureCase::response:
        extraction.message = "AWS returned an unreadable response";
        // Without a raw response there is no status to judge by, so retryable is not set at this
        // point.
        if (const aws::HttpResponse* raw = failure.raw_response()) {
          extraction.http_status = raw->status;
          apply_status_rule(extraction.retryable, raw->status);
        }
        break;
      case aws::FailureCase::service:
        // Records the reply even when its operation is not in the known tables, which
        // inspect_sdk_error would skip. No source is named, because this reply belongs to the
        // requested call itself.
        apply_service_reply(failure, extraction, std::nullopt, std::nullopt, false);
        break;
    }
  }
  // Must follow the switch: the outermost frame's text is built from the message set above, and
  // without it a dispatch failure would show only its default wording.
  inspect_error_chain(failure, extraction);
  return extraction;
}

AwsError map_aws_sdk_error(const AwsErrorContext& context, const aws::CallFailure& failure) {
  return aws_error_from_extraction(context, extract_aws_failure(failure));
}

}  // namespace corvabel::aws_tracing
