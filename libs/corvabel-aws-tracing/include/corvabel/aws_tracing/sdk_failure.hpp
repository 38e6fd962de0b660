#pragma once

// The one entry for a failed AWS call of the client layer: its facts
// (`extract_aws_failure`) and the shared `AwsError` (`map_aws_sdk_error`).
//
//   auto context = AwsErrorContext{.operation = "Scan", .service = AwsService::dynamodb}
//                      .with_resource(table).maybe_profile(profile).maybe_region(region);
//   auto outcome = co_await client.scan(request);
//   if (!outcome) return std::unexpected(map_aws_sdk_error(context, outcome.error()));

#include <platform/aws/call_failure.hpp>

#include "corvabel/aws_tracing/aws_error.hpp"
#include "corvabel/aws_tracing/aws_failure_extraction.hpp"
#include "corvabel/aws_tracing/error_context.hpp"

namespace corvabel::aws_tracing {

// The facts of a call failure: the case's starting facts, then the chain. A
// call the caller cancelled gives the kind `cancelled`, never retryable.
[[nodiscard]] AwsFailureExtraction extract_aws_failure(const platform::aws::CallFailure& failure);

// `aws_error_from_extraction(context, extract_aws_failure(failure))`.
[[nodiscard]] AwsError map_aws_sdk_error(const AwsErrorContext& context, const platform::aws::CallFailure& failure);

}  // namespace corvabel::aws_tracing
