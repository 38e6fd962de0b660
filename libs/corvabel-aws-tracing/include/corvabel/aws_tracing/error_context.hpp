#pragma once

// The context of one AWS call (service, operation, profile, region, resource)
// and the failures that have no AWS reply: skipped, cancelled, any other.

#include <optional>
#include <string>
#include <string_view>

#include "corvabel/aws_tracing/aws_error.hpp"

namespace corvabel::aws_tracing {

struct AwsErrorContext {
  std::string operation = "Unknown";
  std::optional<std::string> profile;
  std::optional<std::string> region;
  std::optional<std::string> resource;
  AwsService service = AwsService::unknown;

  // Builders: each replaces its field and returns the context, so calls chain.
  // Nothing is checked or trimmed.
  [[nodiscard]] AwsErrorContext with_profile(std::string_view value) &&;
  [[nodiscard]] AwsErrorContext with_region(std::string_view value) &&;
  [[nodiscard]] AwsErrorContext with_resource(std::string_view value) &&;
  [[nodiscard]] AwsErrorContext maybe_profile(std::optional<std::string> value) &&;
  [[nodiscard]] AwsErrorContext maybe_region(std::optional<std::string> value) &&;
  [[nodiscard]] AwsErrorContext maybe_resource(std::optional<std::string> value) &&;

  friend bool operator==(const AwsErrorContext&, const AwsErrorContext&) = default;
};

// A context of the SSO OIDC service for `operation`.
[[nodiscard]] AwsErrorContext sso_oidc(std::string_view operation);

// " (resource R, profile P, region G)" with the present, non-empty parts in
// that order; empty when there is none.
[[nodiscard]] std::string context_suffix(const AwsErrorContext& context);

// The common builder of a failure outside a reply: the context's service,
// operation, profile, region and resource, the given kind, texts and retry
// flag; every reply fact absent.
[[nodiscard]] AwsError non_service_error(const AwsErrorContext& context, AwsFailureKind kind, std::string message,
                                         std::string user_message, std::optional<std::string> raw,
                                         std::optional<bool> retryable);

// "{label} {operation} was skipped{suffix}: {reason}"; kind skipped, not retryable.
[[nodiscard]] AwsError skipped_error(const AwsErrorContext& context, std::string reason);
// "{label} {operation} was cancelled{suffix}."; kind cancelled, not retryable.
[[nodiscard]] AwsError cancelled_error(const AwsErrorContext& context, std::string_view reason);
// "{label} {operation} failed{suffix}: {detail}"; kind unknown, retry undecided.
[[nodiscard]] AwsError unknown_error(const AwsErrorContext& context, std::string_view detail,
                                     std::optional<std::string> raw = std::nullopt);

}  // namespace corvabel::aws_tracing
