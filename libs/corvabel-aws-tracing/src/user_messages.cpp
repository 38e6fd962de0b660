/*
 * Words the messages that users read for failed AWS operations. apply_error_context is the entry
 * point for a finished AwsError: it stamps the context on it, then picks one of three builders,
 * for failures without a service reply, for replies met while resolving credentials, and for the
 * operation's own replies. The service builders share service_error_message for the technical
 * part, and context_suffix supplies the bracketed details.
 */
#include "corvabel/aws_tracing/user_messages.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "text_util.hpp"

namespace corvabel::aws_tracing {
namespace {

using detail::is_blank;
using detail::one_of;
using detail::strip_trailing_full_stops;
using detail::trim;

// The non-blank trimmed message, or none.
std::optional<std::string_view> trimmed(std::optional<std::string_view> message) {
  // The result is a view into the caller's text, and treating blank as none spares the builders a
  // separate check for empty messages.
  if (!message || is_blank(*message)) return std::nullopt;
  return trim(*message);
}

// The base text for a code, or none when the code is in no list.
std::optional<std::string> base_text_for_code(std::string_view code, std::string_view lbl, std::string_view op,
                                              std::string_view suffix) {
  // Codes are compared exactly, so a new spelling needs its own entry. The suffix follows the
  // operation without a space in the format because it brings its own: "Query" and " (region
  // eu-west-1)" give "throttled Query (region eu-west-1)".
  if (one_of(code, {"SlowDown", "SlowDownException", "ThrottlingException", "RequestLimitExceeded",
                    "TooManyRequestsException", "ProvisionedThroughputExceededException"}))
    return fmt::format("{} throttled {}{}. Wait briefly and retry.", lbl, op, suffix);
  if (one_of(code, {"InternalFailure", "InternalServerError"}))
    return fmt::format("{} had a server-side error while running {}{}. Retry the operation.", lbl, op, suffix);
  if (one_of(code, {"AccessDenied", "AccessDeniedException", "UnauthorizedException"}))
    return fmt::format("{} denied access for {}{}.", lbl, op, suffix);
  if (one_of(code, {"ExpiredToken", "ExpiredTokenException", "TokenRefreshRequired"}))
    return fmt::format("AWS credentials expired while running {} {}{}. Re-authenticate the profile and retry.", lbl, op,
                       suffix);
  if (one_of(code, {"InvalidAccessKeyId", "InvalidClientTokenId", "UnrecognizedClientException"}))
    return fmt::format("AWS rejected the credentials for {} {}{}. Check the selected profile and retry.", lbl, op,
                       suffix);
  if (one_of(code, {"SignatureDoesNotMatch", "InvalidSignatureException"}))
    return fmt::format("AWS request signing failed for {} {}{}. Check credentials, region, and system clock.", lbl, op,
                       suffix);
  if (one_of(code, {"ResourceNotFoundException", "TableNotFoundException"}))
    return fmt::format("{} could not find the requested resource while running {}{}.", lbl, op, suffix);
  if (code == "ValidationException") return fmt::format("{} rejected the {} request as invalid{}.", lbl, op, suffix);
  if (code == "ConditionalCheckFailedException")
    return fmt::format("{} {} did not apply because the condition check failed{}.", lbl, op, suffix);
  // This text and the next leave out the operation and suffix, since the remedy is the login
  // itself.
  if (code == "InvalidGrantException")
    return std::string("AWS SSO rejected the device authorization. Start the SSO login again.");
  if (code == "AuthorizationPendingException")
    return std::string("AWS SSO authorization is still pending. Complete the browser login and retry.");
  return std::nullopt;
}

// The label with every leading "AWS " removed ("AWS Sign-In" -> "Sign-In").
std::string_view short_label(AwsService service) {
  // The nested message writes "AWS " itself, and an unshortened label would repeat it.
  std::string_view text = label(service);
  while (text.starts_with("AWS ")) text.remove_prefix(4);
  return text;
}


}  // namespace

// Code "X" with message "Y" gives "X: Y"; the operation is named only when there is no usable
// message. A blank message counts as missing.
std::string service_error_message(std::optional<std::string_view> code, std::optional<std::string_view> message,
                                  std::string_view operation) {
  const auto text = trimmed(message);
  if (code) {
    if (text) return fmt::format("{}: {}", *code, *text);
    return fmt::format("{} failed with {}", operation, *code);
  }
  if (text) return std::string(*text);
  return fmt::format("{} failed with an AWS service error", operation);
}

// Recognises an ended sign-in by phrases in the technical message and returns none for anything
// else. The match depends on that wording, so changing the phrases where they are produced would
// bring back the generic credentials text.
std::optional<std::string> signed_out_user_message(const AwsErrorContext& context, std::string_view technical_message) {
  // The phrases searched for below must be lower case, as they are compared with this lowered
  // copy.
  const std::string lower = detail::ascii_lower(technical_message);
  const bool mfa = lower.find("mfa cache miss") != std::string::npos;
  const bool session_gone = lower.find("has expired or is missing") != std::string::npos;
  if (!mfa && !session_gone) return std::nullopt;
  const std::string profile = context.profile ? fmt::format("profile {}", *context.profile) : "the profile";
  const std::string head =
      fmt::format("{} {} needs {} to be signed in", label(context.service), context.operation, profile);
  // MFA is tested first and wins when both phrases occur, so the user is asked for a code and not
  // for a new login.
  if (mfa)
    return head + ": its MFA session has ended. Enter a new MFA code at the profile chip in the title bar, then try again.";
  if (lower.find("sso session") != std::string::npos)
    return head + ": its SSO session has ended. Choose \"Sign In\" on the profile chip in the title bar, then try again.";
  // Reached for a missing session that the message does not call an SSO session.
  return head + ": its AWS Login session has ended. Sign in at the profile chip in the title bar, then try again.";
}

// Covers failures that are described by kind and not by an AWS code. The form matters only for
// dispatch, where the reworded text leaves out the technical message; the other kinds ignore it.
std::string failure_kind_user_message(const AwsErrorContext& context, AwsFailureKind kind,
                                      std::string_view technical_message, KindMessageForm form) {
  const std::string_view lbl = label(context.service);
  const std::string_view op = context.operation;
  const std::string suffix = context_suffix(context);
  switch (kind) {
    case AwsFailureKind::timeout:
      return fmt::format("{} {} timed out{}.", lbl, op, suffix);
    case AwsFailureKind::dispatch:
      if (form == KindMessageForm::reworded) return fmt::format("{} {} could not reach AWS{}.", lbl, op, suffix);
      return fmt::format("{} {} could not reach AWS{}: {}.", lbl, op, suffix, technical_message);
    case AwsFailureKind::response:
      return fmt::format("{} {} received a response that could not be read{}.", lbl, op, suffix);
    case AwsFailureKind::construction:
      return fmt::format("{} {} could not be built locally{}.", lbl, op, suffix);
    case AwsFailureKind::credentials:
      // The specific instruction to sign in replaces the general credentials text whenever the
      // message reveals an ended session.
      if (auto signed_out = signed_out_user_message(context, technical_message)) return std::move(*signed_out);
      return fmt::format("{} {} could not load usable credentials{}: {}", lbl, op, suffix, technical_message);
    case AwsFailureKind::config:
      return fmt::format("{} {} could not use the selected AWS configuration{}: {}", lbl, op, suffix,
                         technical_message);
    case AwsFailureKind::tls:
      return fmt::format("{} {} could not establish a verified TLS connection{}: {}", lbl, op, suffix,
                         technical_message);
    case AwsFailureKind::cancelled:
      return fmt::format("{} {} was cancelled{}.", lbl, op, suffix);
    case AwsFailureKind::skipped:
      return fmt::format("{} {} was skipped{}: {}", lbl, op, suffix, technical_message);
    case AwsFailureKind::service:
    case AwsFailureKind::unknown:
      break;
  }
  // Serves service, unknown and any unlisted kind.
  return fmt::format("{} {} failed{}: {}", lbl, op, suffix, technical_message);
}

// Without a code the text is built from the message alone. With one, a fixed explanation is
// preferred, followed by AWS's own message and finally the request id.
std::string service_user_message(const AwsErrorContext& context, std::optional<std::string_view> code,
                                 std::optional<std::string_view> message, std::optional<std::string_view> request_id) {
  const std::string_view lbl = label(context.service);
  const std::string suffix = context_suffix(context);
  std::string text;
  if (!code) {
    text = fmt::format("{} {} failed{}: {}.", lbl, context.operation, suffix,
                       service_error_message(std::nullopt, message, context.operation));
  } else {
    auto base = base_text_for_code(*code, lbl, context.operation, suffix);
    text = base ? std::move(*base)
                : fmt::format("{} {} failed{}: {}.", lbl, context.operation, suffix,
                              service_error_message(code, message, context.operation));
    const auto aws_message = trimmed(message);
    // The generic text already contains the message, so the search prevents saying it twice. After
    // a fixed text it is added: message "Bad key." with ValidationException ends in "AWS message:
    // Bad key.", with its own full stop stripped before the format adds one.
    if (aws_message && text.find(*aws_message) == std::string::npos)
      text = fmt::format("{} AWS message: {}.", text, strip_trailing_full_stops(*aws_message));
  }
  if (request_id) text = fmt::format("{} AWS request id: {}.", text, *request_id);
  return text;
}

// Names two operations: the one the user asked for, taken from the context, and the one that
// failed while credentials were being resolved.
std::string nested_service_user_message(const AwsErrorContext& context, AwsService nested_service,
                                        std::string_view nested_operation, std::optional<std::string_view> code,
                                        std::optional<std::string_view> message,
                                        std::optional<std::uint16_t> http_status,
                                        std::optional<std::string_view> request_id) {
  std::string text = fmt::format("{} {} failed while resolving AWS credentials{}.", label(context.service),
                                 context.operation, context_suffix(context));
  const std::string technical = service_error_message(code, message, nested_operation);
  // The full stops are stripped because the format closes the sentence itself; otherwise "Access
  // denied." would end in two.
  text += fmt::format(" AWS {} {} returned {}.", short_label(nested_service), nested_operation,
                      strip_trailing_full_stops(technical));
  if (http_status) text += fmt::format(" HTTP status: {}.", *http_status);
  if (request_id) text += fmt::format(" AWS request id: {}.", *request_id);
  return text;
}

// Overwrites the service, operation, profile, region and resource already in the error, even with
// unset values, and rebuilds user_message from scratch. The technical message is left unchanged.
AwsError apply_error_context(const AwsErrorContext& context, AwsError error) {
  error.service = context.service;
  error.operation = context.operation;
  error.profile = context.profile;
  error.region = context.region;
  error.resource = context.resource;

  // This is a view into error.message, so that string must not be modified until the user text is
  // built.
  std::string_view detail = trim(error.message);
  if (error.aws_error_code) {
    const std::string prefix = *error.aws_error_code + ": ";
    // With code "ExpiredToken", the message "ExpiredToken: The token expired" is reduced to "The
    // token expired". Otherwise the builders, which put the code in front themselves, would print
    // it twice.
    if (detail.starts_with(prefix)) detail = trim(detail.substr(prefix.size()));
  }
  const std::optional<std::string_view> detail_or_none =
      detail.empty() ? std::nullopt : std::optional<std::string_view>(detail);
  const auto opt = [](const std::optional<std::string>& s) {
    return s ? std::optional<std::string_view>(*s) : std::nullopt;
  };

  std::string user;
  // All three conditions are needed: a code, a source service or the service kind each point to a
  // service reply, which the branches below word better.
  if (!error.aws_error_code && !error.source_service && error.failure_kind != AwsFailureKind::service) {
    user = failure_kind_user_message(context, error.failure_kind, error.message, KindMessageForm::reworded);
  } else if (error.source_service && error.source_operation) {
    // Needs both source parts; an error with a source service but no source operation goes to the
    // plain service text instead.
    user =
        nested_service_user_message(context, *error.source_service, *error.source_operation, opt(error.aws_error_code),
                                    detail_or_none, error.http_status, opt(error.aws_request_id));
  } else {
    user = service_user_message(context, opt(error.aws_error_code), detail_or_none, opt(error.aws_request_id));
  }
  error.user_message = std::move(user);
  return error;
}

}  // namespace corvabel::aws_tracing
