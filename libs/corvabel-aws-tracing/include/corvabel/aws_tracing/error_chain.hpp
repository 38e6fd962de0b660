#pragma once

// Reading the chain of causes of a failed AWS call: provider failures, the
// call failures and typed service errors of known operations, and one frame
// of readable text per error.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <platform/aws/call_failure.hpp>
#include <platform/aws/error_chain.hpp>
#include <platform/aws/http_response.hpp>

#include "corvabel/aws_tracing/aws_error.hpp"
#include "corvabel/aws_tracing/aws_failure_extraction.hpp"

namespace corvabel::aws_tracing {

// The service that the client layer's tag names ("dynamodb", "sts", "sso",
// "ssoOidc", "signIn", "athena", "s3", "dsql"); `unknown` for any other.
[[nodiscard]] AwsService service_from_tag(std::string_view tag);

// Whether the call failures of this operation are read for nested facts (the
// 19 DynamoDB, STS, SSO and SSO OIDC operations), and whether its typed
// service errors are recognised (those 19 and sign-in "CreateOAuth2Token").
[[nodiscard]] bool is_known_call_failure(std::string_view service_tag, std::string_view operation);
[[nodiscard]] bool is_known_service_error(std::string_view service_tag, std::string_view operation);

// The extra entry of a sign-in "AccessDeniedException" reply that carries its
// OAuth 2.0 error code ("TOKEN_EXPIRED", "server_error", ...).
inline constexpr std::string_view kSignInOAuthErrorEntry = "error";

// What the chain reading recognised in one error: an AWS error code and the
// message that goes with it.
struct ErrorFinding {
  std::optional<std::string> label;
  std::optional<std::string> detail;
};

// The request id of a raw response: "x-amzn-requestid", else
// "x-amz-request-id", unchanged; none when neither is present.
[[nodiscard]] std::optional<std::string> aws_request_id(const platform::aws::HttpResponse& response);

// Merges the reply facts of a known operation's call failure; below a
// provider failure (`nested` and a provider kind known) it names the nested
// call as the source.
void inspect_sdk_error(const platform::aws::CallFailure& failure, AwsFailureExtraction& extraction, bool nested);

// Merges the reply facts of a service failure: the error's code and message,
// its request id (the error's own, else the response's) and the response
// status; with `record_source`, the given service and operation become the
// source.
void apply_service_reply(const platform::aws::CallFailure& failure, AwsFailureExtraction& extraction,
                         std::optional<AwsService> source_service, std::optional<std::string_view> source_operation,
                         bool record_source);

// One error of the chain at `position` (0 = outermost).
ErrorFinding inspect_error_frame(const platform::aws::ChainError& error, AwsFailureExtraction& extraction,
                                 std::size_t position);

// Walks the chain from `outermost` inwards, one frame per error.
void inspect_error_chain(const platform::aws::ChainError& outermost, AwsFailureExtraction& extraction);

// The display text of an error, trimmed, with the generic words ("other",
// "dispatch failure", "service error") and debug dumps of the client layer
// removed; none when nothing is worth showing.
[[nodiscard]] std::optional<std::string> cleaned_display_text(std::string_view display_text);

}  // namespace corvabel::aws_tracing
