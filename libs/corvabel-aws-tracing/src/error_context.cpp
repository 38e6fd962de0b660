/*
 * Builds the context that describes an AWS operation, and the errors that are made without a
 * service reply. A context is assembled through chained calls on a temporary, and context_suffix
 * turns its optional parts into the bracketed ending of user messages. The skipped, cancelled and
 * unknown builders compose their own user text and share non_service_error to copy the context
 * into the result.
 */
#include "corvabel/aws_tracing/error_context.hpp"

#include <fmt/format.h>

#include <utility>

namespace corvabel::aws_tracing {

// The setters work on an rvalue, as in sso_oidc("CreateToken").with_profile("dev"). `*this` is an
// lvalue even here, so without std::move each step would copy the context.
AwsErrorContext AwsErrorContext::with_profile(std::string_view value) && {
  profile = std::string(value);
  return std::move(*this);
}
AwsErrorContext AwsErrorContext::with_region(std::string_view value) && {
  region = std::string(value);
  return std::move(*this);
}
AwsErrorContext AwsErrorContext::with_resource(std::string_view value) && {
  resource = std::string(value);
  return std::move(*this);
}
// Unlike with_profile, this can also clear the field: passing none overwrites a profile set
// earlier in the chain.
AwsErrorContext AwsErrorContext::maybe_profile(std::optional<std::string> value) && {
  profile = std::move(value);
  return std::move(*this);
}
AwsErrorContext AwsErrorContext::maybe_region(std::optional<std::string> value) && {
  region = std::move(value);
  return std::move(*this);
}
AwsErrorContext AwsErrorContext::maybe_resource(std::optional<std::string> value) && {
  resource = std::move(value);
  return std::move(*this);
}

AwsErrorContext sso_oidc(std::string_view operation) {
  AwsErrorContext context;
  context.operation = std::string(operation);
  context.service = AwsService::sso_oidc;
  return context;
}

// Resource "orders" and region "eu-west-1" give " (resource orders, region eu-west-1)". The
// leading space belongs to the result, so message formats place it directly after a word and stay
// tidy when it is empty.
std::string context_suffix(const AwsErrorContext& context) {
  std::string parts;
  const auto add = [&parts](std::string_view name, const std::optional<std::string>& value) {
    // An empty string counts as unset, which avoids a name with no value after it.
    if (!value || value->empty()) return;
    if (!parts.empty()) parts += ", ";
    parts += name;
    parts += ' ';
    parts += *value;
  };
  add("resource", context.resource);
  add("profile", context.profile);
  add("region", context.region);
  if (parts.empty()) return {};
  return " (" + parts + ")";
}

AwsError non_service_error(const AwsErrorContext& context, AwsFailureKind kind, std::string message,
                           std::string user_message, std::optional<std::string> raw, std::optional<bool> retryable) {
  AwsError error;
  error.message = std::move(message);
  error.user_message = std::move(user_message);
  error.service = context.service;
  error.operation = context.operation;
  error.profile = context.profile;
  error.region = context.region;
  error.resource = context.resource;
  error.failure_kind = kind;
  error.retryable = retryable;
  error.raw = std::move(raw);
  return error;
}

AwsError skipped_error(const AwsErrorContext& context, std::string reason) {
  std::string user = fmt::format("{} {} was skipped{}: {}", label(context.service), context.operation,
                                 context_suffix(context), reason);
  // The reason is needed as both message and raw text. It is copied in a statement of its own
  // because the order in which call arguments are evaluated is not fixed, and a copy made beside
  // the move could read an emptied string.
  std::string message = reason;
  return non_service_error(context, AwsFailureKind::skipped, std::move(message), std::move(user), std::move(reason),
                           false);
}

AwsError cancelled_error(const AwsErrorContext& context, std::string_view reason) {
  std::string user =
      fmt::format("{} {} was cancelled{}.", label(context.service), context.operation, context_suffix(context));
  // The reason is kept in message and raw but left out of the user text. A cancelled call is
  // marked as not retryable.
  return non_service_error(context, AwsFailureKind::cancelled, std::string(reason), std::move(user),
                           std::string(reason), false);
}

AwsError unknown_error(const AwsErrorContext& context, std::string_view detail, std::optional<std::string> raw) {
  std::string user =
      fmt::format("{} {} failed{}: {}", label(context.service), context.operation, context_suffix(context), detail);
  // Retryable stays unset, neither true nor false, because an unknown failure gives no ground for
  // either.
  return non_service_error(context, AwsFailureKind::unknown, std::string(detail), std::move(user), std::move(raw),
                           std::nullopt);
}

}  // namespace corvabel::aws_tracing
