/*
 * Collects the facts of a failed AWS call and turns them into the shared AwsError. Replies are
 * merged into an extraction by apply_aws_metadata, which decides retryability first by error code
 * and then by HTTP status. aws_error_from_extraction then words the messages, builds the chain of
 * causes without repeats and moves the facts into the error. Two predicates at the end classify a
 * finished error for callers.
 */
#include "corvabel/aws_tracing/aws_failure_extraction.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "corvabel/aws_tracing/user_messages.hpp"
#include "text_util.hpp"

namespace corvabel::aws_tracing {
namespace {

using detail::is_blank;
using detail::one_of;
using detail::trim;

std::optional<std::string_view> view(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

}  // namespace

void apply_status_rule(std::optional<bool>& retryable, std::uint16_t status) {
  // A decision already made wins, so a status only fills a gap. With none made, 503 gives true,
  // 404 gives false, and 501 or 200 leaves it undecided.
  if (retryable) return;
  if (status == 408 || status == 425 || status == 429 || status == 500 || status == 502 || status == 503 ||
      status == 504) {
    retryable = true;
  } else if (status >= 400 && status <= 499) {
    retryable = false;
  }
}

std::optional<bool> retryable_by_code(std::string_view code) {
  if (one_of(code, {"SlowDown", "SlowDownException", "ThrottlingException", "RequestLimitExceeded",
                    "TooManyRequestsException", "ProvisionedThroughputExceededException", "InternalFailure",
                    "InternalServerError"}))
    return true;
  if (one_of(code,
             {"AccessDenied", "AccessDeniedException", "UnauthorizedException", "ExpiredToken", "ExpiredTokenException",
              "ValidationException", "InvalidClientTokenId", "UnrecognizedClientException", "ResourceNotFoundException",
              "TableNotFoundException", "ConditionalCheckFailedException"}))
    return false;
  // No opinion on other codes, which leaves the decision to an earlier result or to the HTTP
  // status.
  return std::nullopt;
}

void AwsFailureExtraction::apply_aws_metadata(std::optional<AwsService> source_service_in,
                                              std::optional<std::string_view> source_operation_in,
                                              std::optional<std::string_view> code,
                                              std::optional<std::string_view> message_in,
                                              std::optional<std::string> request_id,
                                              std::optional<std::uint16_t> status, bool record_source) {
  const bool code_usable = code && !is_blank(*code);
  const bool message_usable = message_in && !is_blank(*message_in);
  // One usable text is enough, and then code and message are replaced as a pair. A reply with only
  // a code therefore clears the message of an earlier reply, so the two never come from different
  // replies.
  if (code_usable || message_usable) {
    if (record_source) {
      source_service = source_service_in;
      source_operation = source_operation_in ? std::optional<std::string>(*source_operation_in) : std::nullopt;
    }
    aws_error_code = code_usable ? std::optional<std::string>(*code) : std::nullopt;
    message = message_usable ? std::optional<std::string>(trim(*message_in)) : std::nullopt;
    // The code overrides an earlier decision and must come before the status rule below.
    // ThrottlingException with status 400 stays retryable; by status alone, 400 would give false.
    if (code) {
      if (auto decided = retryable_by_code(*code)) retryable = *decided;
    }
    // A reply met while a credentials provider was at work counts as a credentials failure, not as
    // a failure of the service itself; a config failure keeps its kind.
    if (!provider_kind) {
      failure_kind = AwsFailureKind::service;
    } else if (failure_kind != AwsFailureKind::config) {
      failure_kind = AwsFailureKind::credentials;
    }
  }
  // The request id and status are taken even when code and message are both blank, since they
  // still identify the reply.
  if (request_id && !is_blank(*request_id)) aws_request_id = std::move(*request_id);
  if (status) {
    http_status = *status;
    apply_status_rule(retryable, *status);
  }
}

AwsError aws_error_from_extraction(const AwsErrorContext& context, AwsFailureExtraction extraction) {
  AwsError error;
  error.message = service_error_message(view(extraction.aws_error_code), view(extraction.message), context.operation);

  std::optional<std::string> nested_entry;
  // The wording by kind is for failures with no trace of a service reply: no code, no source
  // service, and a start as something other than a service failure. A start as service falls
  // through to the service wording even when the reply had no code.
  if (!extraction.aws_error_code && !extraction.source_service && extraction.initial_kind != AwsFailureKind::service) {
    error.user_message =
        failure_kind_user_message(context, extraction.failure_kind, error.message, KindMessageForm::from_extraction);
  } else if (extraction.source_service && extraction.source_operation) {
    error.user_message = nested_service_user_message(context, *extraction.source_service, *extraction.source_operation,
                                                     view(extraction.aws_error_code), view(extraction.message),
                                                     extraction.http_status, view(extraction.aws_request_id));
    // The sentence below already starts with "AWS", so the label "AWS Sign-In" is cut to "Sign-In"
    // to avoid "AWS AWS Sign-In".
    std::string_view service_label = label(*extraction.source_service);
    while (service_label.starts_with("AWS ")) service_label.remove_prefix(4);
    nested_entry = fmt::format(
        "AWS {} {} returned {}", service_label, *extraction.source_operation,
        service_error_message(view(extraction.aws_error_code), view(extraction.message), *extraction.source_operation));
  } else {
    error.user_message = service_user_message(context, view(extraction.aws_error_code), view(extraction.message),
                                              view(extraction.aws_request_id));
  }

  std::vector<std::string> chain;
  std::vector<std::string> seen;
  for (const AwsErrorFrame& frame : extraction.frames) {
    const std::string* candidate = nullptr;
    // For a labelled frame the sentence about the nested call replaces the frame's own text.
    // Several such frames give the same sentence, which is then kept once.
    if (frame.label && nested_entry) {
      candidate = &*nested_entry;
    } else if (frame.text) {
      candidate = &*frame.text;
    }
    if (candidate == nullptr || is_blank(*candidate)) continue;
    // Entries are compared in normalized form against the whole chain, not just the previous
    // entry, but the first original spelling is kept: "Token Expired" followed by "token expired"
    // leaves only the former.
    std::string normal = normalize_diagnostic_message(*candidate);
    if (std::find(seen.begin(), seen.end(), normal) != seen.end()) continue;
    seen.push_back(std::move(normal));
    chain.push_back(*candidate);
  }
  if (!chain.empty()) error.error_chain = std::move(chain);

  error.service = context.service;
  error.operation = context.operation;
  error.profile = context.profile;
  error.region = context.region;
  error.resource = context.resource;
  // The extraction is emptied from here on. The messages and the chain above read views into these
  // strings, so they must be built before the moves.
  error.source_service = extraction.source_service;
  error.source_operation = std::move(extraction.source_operation);
  error.provider_kind = std::move(extraction.provider_kind);
  error.aws_error_code = std::move(extraction.aws_error_code);
  error.aws_request_id = std::move(extraction.aws_request_id);
  error.raw = std::move(extraction.raw);
  error.http_status = extraction.http_status;
  error.retryable = extraction.retryable;
  error.failure_kind = extraction.failure_kind;
  return error;
}

// Makes texts comparable by joining their words with single spaces and lowering ASCII letters:
// "Token\nExpired" becomes "token expired".
std::string normalize_diagnostic_message(std::string_view text) {
  std::string joined;
  for (std::string_view piece : detail::split_white_space(text)) {
    if (!joined.empty()) joined += ' ';
    joined += piece;
  }
  return detail::ascii_lower(joined);
}

bool is_access_denied(const AwsError& error) {
  // A source service means that a nested call was refused, for example while credentials were
  // being resolved, which says nothing about rights to the operation itself.
  return !error.source_service && error.aws_error_code &&
         one_of(*error.aws_error_code, {"AccessDenied", "AccessDeniedException", "UnauthorizedException"});
}

// Unlike is_access_denied, this ignores the source service, so an expired token in a nested call
// counts too. UnauthorizedException can satisfy both predicates, so a caller that tests both must
// choose which goes first.
bool sign_in_ended(const AwsError& error) {
  if (error.aws_error_code &&
      one_of(*error.aws_error_code, {"ExpiredToken", "TOKEN_EXPIRED", "TokenRefreshRequired", "ExpiredTokenException",
                                     "UnauthorizedException", "InvalidGrantException", "USER_CREDENTIALS_CHANGED"}))
    return true;
  return error.provider_kind &&
         (*error.provider_kind == "tokenNotLoaded" || *error.provider_kind == "credentialsNotLoaded");
}

}  // namespace corvabel::aws_tracing
