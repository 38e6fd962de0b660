#pragma once

// The wordings of `AwsError`: the technical message, the user message by
// failure kind, by AWS error code, and for a failure of a nested AWS call.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvabel/aws_tracing/aws_error.hpp"
#include "corvabel/aws_tracing/error_context.hpp"

namespace corvabel::aws_tracing {

// "{code}: {message}", "{operation} failed with {code}", the trimmed message,
// or "{operation} failed with an AWS service error".
[[nodiscard]] std::string service_error_message(std::optional<std::string_view> code,
                                                std::optional<std::string_view> message, std::string_view operation);

// Where a message by failure kind is worded: a new error built from the
// facts of a call, or an existing error re-worded for another context (its
// dispatch text leaves the technical message out).
enum class KindMessageForm : std::uint8_t { from_extraction, reworded };

// A credentials failure that only a new sign-in mends (the MFA session has
// run out, the SSO or AWS Login session is gone, as the provider's text in
// `technical_message` says): which profile needs signing in and where, in
// place of the provider's own words. None for any other failure.
[[nodiscard]] std::optional<std::string> signed_out_user_message(const AwsErrorContext& context,
                                                                 std::string_view technical_message);

// A credentials failure of a signed-out profile is worded as
// `signed_out_user_message` says.
// "{label} {operation} timed out{suffix}." and its siblings, one per kind.
[[nodiscard]] std::string failure_kind_user_message(const AwsErrorContext& context, AwsFailureKind kind,
                                                    std::string_view technical_message, KindMessageForm form);

// The user message of a service reply, chosen by its error code, with the
// AWS message and request id clauses.
[[nodiscard]] std::string service_user_message(const AwsErrorContext& context, std::optional<std::string_view> code,
                                               std::optional<std::string_view> message,
                                               std::optional<std::string_view> request_id);

// "{label} {operation} failed while resolving AWS credentials{suffix}. AWS
// {service} {operation} returned {technical}. HTTP status: {}. AWS request id: {}."
[[nodiscard]] std::string nested_service_user_message(const AwsErrorContext& context, AwsService nested_service,
                                                      std::string_view nested_operation,
                                                      std::optional<std::string_view> code,
                                                      std::optional<std::string_view> message,
                                                      std::optional<std::uint16_t> http_status,
                                                      std::optional<std::string_view> request_id);

// The error moved to another call's context: service, operation, profile,
// region and resource from the context, and a user message worded afresh;
// every other member stays.
[[nodiscard]] AwsError apply_error_context(const AwsErrorContext& context, AwsError error);

}  // namespace corvabel::aws_tracing
