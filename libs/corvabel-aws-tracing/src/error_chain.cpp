/*
 * Walks an AWS error and its chain of causes from the outermost link inwards and gathers what it
 * finds in one AwsFailureExtraction. For each link, inspect_error_frame first updates that shared
 * extraction with facts such as provider kind, error code and request id, and inspect_error_chain
 * then appends a frame, with readable text where there is any. The order matters, because a
 * provider failure found on an outer link decides how a service reply further in is recorded. Call
 * failures and typed service errors contribute facts only when their service and operation are in
 * the tables here.
 */
#include "corvabel/aws_tracing/error_chain.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include <platform/aws/provider_error.hpp>
#include <platform/aws/service_error.hpp>

#include "text_util.hpp"

namespace corvabel::aws_tracing {
namespace {

namespace aws = platform::aws;
using detail::iequals_ascii;
using detail::is_blank;
using detail::trim;

// The tag and operation together form the lookup key and are compared exactly, letter case
// included. The service is the value reported for a match.
struct KnownOperation {
  std::string_view tag;
  std::string_view operation;
  AwsService service;
};

// Operations whose call failures are read for nested facts.
constexpr std::array<KnownOperation, 19> kKnownCalls = {{
    {"dynamodb", "Query", AwsService::dynamodb},
    {"dynamodb", "Scan", AwsService::dynamodb},
    {"dynamodb", "DescribeTable", AwsService::dynamodb},
    {"dynamodb", "ListTables", AwsService::dynamodb},
    {"dynamodb", "UpdateItem", AwsService::dynamodb},
    {"dynamodb", "PutItem", AwsService::dynamodb},
    {"dynamodb", "DeleteItem", AwsService::dynamodb},
    {"dynamodb", "BatchWriteItem", AwsService::dynamodb},
    {"dynamodb", "TransactWriteItems", AwsService::dynamodb},
    {"sts", "GetCallerIdentity", AwsService::sts},
    {"sts", "GetSessionToken", AwsService::sts},
    {"sts", "AssumeRole", AwsService::sts},
    {"sts", "AssumeRoleWithWebIdentity", AwsService::sts},
    {"sso", "GetRoleCredentials", AwsService::sso},
    {"sso", "ListAccounts", AwsService::sso},
    {"sso", "ListAccountRoles", AwsService::sso},
    {"ssoOidc", "RegisterClient", AwsService::sso_oidc},
    {"ssoOidc", "StartDeviceAuthorization", AwsService::sso_oidc},
    {"ssoOidc", "CreateToken", AwsService::sso_oidc},
}};
// Being outside kKnownCalls, this operation is known as a service error but not as a call failure.
// inspect_error_frame recognises it by address, so lookups must hand out a pointer to this object
// and not to a copy.
constexpr KnownOperation kSignInToken{"signIn", "CreateOAuth2Token", AwsService::sign_in};

// The result points into a table with static storage, so callers may keep it; null means that no
// entry matches both parts.
const KnownOperation* find_call(std::string_view tag, std::string_view operation) {
  for (const KnownOperation& k : kKnownCalls)
    if (k.tag == tag && k.operation == operation) return &k;
  return nullptr;
}

// Accepts everything find_call does, plus the sign-in token operation.
const KnownOperation* find_service_error(std::string_view tag, std::string_view operation) {
  if (tag == kSignInToken.tag && operation == kSignInToken.operation) return &kSignInToken;
  return find_call(tag, operation);
}

// The debug renderings of the client layer's structures; a display text that
// holds one is cut before its dump.
constexpr std::array<std::string_view, 7> kDebugMarkers = {
    "dispatch failure (", "CredentialsError {", "ConnectorError {", "HttpResponse {", "HttpHeaders {", "body: ",
    "raw response ("};

// These texts tell a reader nothing on their own. The whole text has to match, in any letter case,
// so "service error: denied" is not generic.
bool generic_word(std::string_view text) {
  return iequals_ascii(text, "other") || iequals_ascii(text, "dispatch failure") ||
         iequals_ascii(text, "service error");
}

// The two kinds are identifiers stored in provider_kind, and the two texts are what a frame shows.
// Each comes in a credentials and a token variant, so one switch serves both error types.
struct ProviderTexts {
  std::string_view credentials_kind;
  std::string_view token_kind;
  std::string_view credentials_text;
  std::string_view token_text;
};

// `unhandled` and any unlisted value reach the last return, which has kinds of its own but shares
// its display texts with provider_error. The views refer to string literals and stay valid.
ProviderTexts provider_texts(aws::ProviderFailureKind kind) {
  switch (kind) {
    case aws::ProviderFailureKind::not_loaded:
      return {"credentialsNotLoaded", "tokenNotLoaded", "Credentials not loaded", "Token not loaded"};
    case aws::ProviderFailureKind::provider_timed_out:
      return {"credentialsProviderTimedOut", "tokenProviderTimedOut", "Credentials provider timed out",
              "Token provider timed out"};
    case aws::ProviderFailureKind::invalid_configuration:
      return {"credentialsInvalidConfiguration", "tokenInvalidConfiguration", "Credentials configuration error",
              "Token configuration error"};
    case aws::ProviderFailureKind::provider_error:
      return {"credentialsProviderError", "tokenProviderError", "Credentials provider error", "Token provider error"};
    case aws::ProviderFailureKind::unhandled:
      break;
  }
  return {"credentialsUnhandled", "tokenUnhandled", "Credentials provider error", "Token provider error"};
}

// The default stands in when the extraction has no message. A dispatch failure whose message is
// "Network request timed out" becomes "Dispatch failure: Network request timed out".
std::string outer_text(const AwsFailureExtraction& extraction, std::string_view fallback_default,
                       std::string_view prefix) {
  const std::string_view msg = extraction.message ? std::string_view(*extraction.message) : fallback_default;
  return fmt::format("{}: {}", prefix, msg);
}

// The text of the outermost error by its initial kind; none for the kinds
// that use the display text.
std::optional<std::string> outermost_text(const AwsFailureExtraction& e) {
  // Reads initial_kind because credentials and token errors in the chain overwrite failure_kind,
  // while nothing in the walk assigns initial_kind directly.
  switch (e.initial_kind) {
    case AwsFailureKind::timeout:
      return std::string("Timeout: Request timed out");
    case AwsFailureKind::dispatch:
      return outer_text(e, "Request dispatch failed", "Dispatch failure");
    case AwsFailureKind::response:
      return std::string("Response error: AWS returned an unreadable response");
    case AwsFailureKind::construction:
      return std::string("Construction failure: Could not build AWS request");
    case AwsFailureKind::credentials:
      return outer_text(e, "Credentials could not be loaded", "Credentials error");
    case AwsFailureKind::config:
      return outer_text(e, "AWS configuration could not be used", "Configuration error");
    case AwsFailureKind::tls:
      return outer_text(e, "The TLS connection could not be established", "TLS error");
    case AwsFailureKind::cancelled:
      return std::string("Cancelled");
    case AwsFailureKind::skipped:
      return outer_text(e, "AWS request skipped", "Skipped");
    case AwsFailureKind::service:
    case AwsFailureKind::unknown:
      break;
  }
  return std::nullopt;
}

// The result points into the given string, so the argument has to outlive it; passing a temporary
// would leave the view dangling.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

}  // namespace

// Matching is exact: "ssoOidc" is found, but "ssooidc" gives AwsService::unknown.
AwsService service_from_tag(std::string_view tag) {
  constexpr std::array<std::pair<std::string_view, AwsService>, 8> kTags = {{
      {"athena", AwsService::athena},
      {"dsql", AwsService::dsql},
      {"dynamodb", AwsService::dynamodb},
      {"sts", AwsService::sts},
      {"sso", AwsService::sso},
      {"ssoOidc", AwsService::sso_oidc},
      {"signIn", AwsService::sign_in},
      {"s3", AwsService::s3},
  }};
  for (const auto& [name, service] : kTags)
    if (name == tag) return service;
  return AwsService::unknown;
}

bool is_known_call_failure(std::string_view service_tag, std::string_view operation) {
  return find_call(service_tag, operation) != nullptr;
}

// Differs from is_known_call_failure for "signIn" with "CreateOAuth2Token", which is accepted only
// here.
bool is_known_service_error(std::string_view service_tag, std::string_view operation) {
  return find_service_error(service_tag, operation) != nullptr;
}

std::optional<std::string> aws_request_id(const aws::HttpResponse& response) { return response.aws_request_id(); }

// Returns none when the text is blank or merely generic, so the frame stays without text instead
// of showing a word of no use. Text without a debug marker is returned trimmed and otherwise
// unchanged.
std::optional<std::string> cleaned_display_text(std::string_view display_text) {
  const std::string_view text = trim(display_text);
  if (text.empty() || generic_word(text)) return std::nullopt;
  // Whatever follows this opening is dropped in favour of the same wording that provider_texts
  // gives for a provider error.
  if (detail::ascii_lower(text).starts_with("an error occurred while loading credentials"))
    return std::string("Credentials provider error");
  const bool dump = std::any_of(kDebugMarkers.begin(), kDebugMarkers.end(),
                                [&](std::string_view marker) { return text.find(marker) != std::string_view::npos; });
  if (!dump) return std::string(text);
  // "dispatch failure (io error)" is cut to "dispatch failure", which is generic, so the result is
  // none. "request failed: (raw response (x))" is cut to "request failed:" and then loses its
  // colon, giving "request failed".
  std::string_view cut = text.substr(0, text.find(" ("));
  cut = trim(cut);
  while (!cut.empty() && cut.back() == ':') cut.remove_suffix(1);
  if (cut.empty() || generic_word(cut)) return std::nullopt;
  return std::string(cut);
}

// Adds facts from a call failure whose service and operation are in kKnownCalls; for others the
// extraction is left as it was. Construction, timeout and dispatch cases add nothing here either,
// since they return before any reply is read.
void inspect_sdk_error(const aws::CallFailure& failure, AwsFailureExtraction& extraction, bool nested) {
  const KnownOperation* known = find_call(failure.service(), failure.operation());
  if (known == nullptr) return;
  // A reply counts as the source of the failure only when it lies below the outermost link and a
  // credentials or token error was already seen. For example, an AssumeRole reply beneath a
  // CredentialsError qualifies, but the same reply as the outermost error does not.
  const bool record_source = nested && extraction.provider_kind.has_value();
  switch (failure.failure_case()) {
    case aws::FailureCase::construction:
    case aws::FailureCase::timeout:
    case aws::FailureCase::dispatch:
      return;
    case aws::FailureCase::response:
      // An unreadable response may come without its raw form, and then status and retryable keep
      // their earlier values.
      if (const aws::HttpResponse* raw = failure.raw_response()) {
        extraction.http_status = raw->status;
        apply_status_rule(extraction.retryable, raw->status);
      }
      return;
    case aws::FailureCase::service:
      break;
  }
  apply_service_reply(failure, extraction, known->service, known->operation, record_source);
}

// Used for the outermost failure by extract_aws_failure, without service or operation, and by
// inspect_sdk_error with both. The service error and the raw response may each be null; whatever
// they would supply is then passed on as none.
void apply_service_reply(const aws::CallFailure& failure, AwsFailureExtraction& extraction,
                         std::optional<AwsService> source_service, std::optional<std::string_view> source_operation,
                         bool record_source) {
  const aws::ServiceError* error = failure.service_error();
  const aws::HttpResponse* raw = failure.raw_response();
  std::optional<std::string> request_id;
  // The id carried by the service error takes precedence, and the raw response is asked only when
  // that entry is absent.
  if (error != nullptr && error->extra("aws_request_id") != nullptr) {
    request_id = *error->extra("aws_request_id");
  } else if (raw != nullptr) {
    request_id = aws_request_id(*raw);
  }
  std::optional<std::uint16_t> status;
  if (raw != nullptr) status = raw->status;
  // The code and message are views into the service error owned by the failure, so they hold for
  // the length of this call without copying.
  extraction.apply_aws_metadata(source_service, source_operation, error ? view(error->code) : std::nullopt,
                                error ? view(error->message) : std::nullopt, std::move(request_id), status,
                                record_source);
}

// Updates the extraction and returns the label and detail for this link's frame. The first cast
// that succeeds decides the handling, so a ServiceError with an unlisted operation adds no facts
// and yields an empty finding, even if a later cast would also succeed.
ErrorFinding inspect_error_frame(const aws::ChainError& error, AwsFailureExtraction& extraction, std::size_t position) {
  ErrorFinding finding;
  if (const auto* credentials = dynamic_cast<const aws::CredentialsError*>(&error)) {
    // Assigned at each credentials or token error, so with several in one chain the innermost
    // decides both provider_kind and failure_kind.
    extraction.provider_kind = std::string(provider_texts(credentials->kind()).credentials_kind);
    extraction.failure_kind = credentials->kind() == aws::ProviderFailureKind::invalid_configuration
                                  ? AwsFailureKind::config
                                  : AwsFailureKind::credentials;
  } else if (const auto* token = dynamic_cast<const aws::TokenError*>(&error)) {
    extraction.provider_kind = std::string(provider_texts(token->kind()).token_kind);
    extraction.failure_kind = token->kind() == aws::ProviderFailureKind::invalid_configuration
                                  ? AwsFailureKind::config
                                  : AwsFailureKind::credentials;
  } else if (const auto* call = dynamic_cast<const aws::CallFailure*>(&error)) {
    inspect_sdk_error(*call, extraction, position > 0);
  } else if (const auto* typed = dynamic_cast<const aws::ServiceError*>(&error)) {
    if (const KnownOperation* known = find_service_error(typed->service, typed->operation)) {
      const bool record_source = position > 0 && extraction.provider_kind.has_value();
      std::optional<std::string_view> code = view(typed->code);
      // For this one sign-in error the OAuth entry, when present, replaces the general code in the
      // recorded metadata. The frame label set below still uses the original code.
      if (known == &kSignInToken && typed->is("AccessDeniedException")) {
        if (const std::string* oauth = typed->extra(std::string(kSignInOAuthErrorEntry))) code = *oauth;
      }
      std::optional<std::string> request_id;
      if (const std::string* id = typed->extra("aws_request_id")) request_id = *id;
      extraction.apply_aws_metadata(known->service, known->operation, code, view(typed->message), std::move(request_id),
                                    std::nullopt, record_source);
      finding.label = typed->code;
      finding.detail = typed->message;
    }
  } else if (const auto* metadata = dynamic_cast<const aws::ErrorMetadata*>(&error)) {
    finding.label = metadata->code;
    finding.detail = metadata->message;
  }

  // Runs after the type checks, so a provider error's own text counts too. Deeper links overwrite
  // the message in turn, which leaves the innermost non-blank text as long as neither a code nor a
  // source service is recorded. Blank texts are passed over to keep the last useful one.
  if (extraction.provider_kind && !extraction.aws_error_code && !extraction.source_service) {
    std::string display = error.display_text();
    if (!is_blank(display)) extraction.message = std::move(display);
  }
  return finding;
}

// Appends exactly one frame per link, outermost first, even when no text could be found. The links
// are only borrowed, so the whole chain must stay alive during the walk. Frames already in the
// extraction are kept.
void inspect_error_chain(const aws::ChainError& outermost, AwsFailureExtraction& extraction) {
  const aws::ChainError* error = &outermost;
  for (std::size_t position = 0; error != nullptr; ++position, error = error->source()) {
    // Has to come before the text is chosen, because it supplies the label and may change the
    // message that outermost_text reads.
    ErrorFinding finding = inspect_error_frame(*error, extraction, position);
    AwsErrorFrame frame;
    if (finding.label) {
      // Label "ExpiredToken" with detail " token expired " gives "ExpiredToken: token expired"; a
      // missing or blank detail leaves the label alone, without a dangling colon.
      if (finding.detail && !is_blank(*finding.detail)) {
        frame.text = fmt::format("{}: {}", *finding.label, trim(*finding.detail));
      } else {
        frame.text = *finding.label;
      }
    } else if (const auto* credentials = dynamic_cast<const aws::CredentialsError*>(error)) {
      frame.text = std::string(provider_texts(credentials->kind()).credentials_text);
    } else if (const auto* token = dynamic_cast<const aws::TokenError*>(error)) {
      frame.text = std::string(provider_texts(token->kind()).token_text);
    } else if (auto text = position == 0 ? outermost_text(extraction) : std::nullopt) {
      // Reached only at position 0, as the initial kind describes the outermost error and would
      // mislabel its causes.
      frame.text = std::move(text);
    } else {
      frame.text = cleaned_display_text(error->display_text());
    }
    // The label is moved out only now, since the text above is built from it.
    frame.label = std::move(finding.label);
    extraction.frames.push_back(std::move(frame));
  }
}

}  // namespace corvabel::aws_tracing
