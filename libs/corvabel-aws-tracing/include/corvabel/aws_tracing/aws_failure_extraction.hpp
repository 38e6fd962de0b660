#pragma once

// The facts of one failed AWS call, the one merge through which AWS error
// metadata enters them (with the retry rule), and the building of the shared
// `AwsError` from those facts and the call's context.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvabel/aws_tracing/aws_error.hpp"
#include "corvabel/aws_tracing/error_context.hpp"

namespace corvabel::aws_tracing {

// One error of the chain of causes: its readable text and the AWS error code
// under which the chain reading recognised it.
struct AwsErrorFrame {
  std::optional<std::string> text;
  std::optional<std::string> label;

  friend bool operator==(const AwsErrorFrame&, const AwsErrorFrame&) = default;
};

struct AwsFailureExtraction {
  // Frames outermost first.
  std::vector<AwsErrorFrame> frames;
  std::optional<std::string> source_operation;
  std::optional<std::string> provider_kind;
  // Untrimmed; never blank when present.
  std::optional<std::string> aws_error_code;
  // Trimmed when set through the merge.
  std::optional<std::string> message;
  std::optional<std::string> aws_request_id;
  std::optional<std::string> raw;
  std::optional<std::uint16_t> http_status;
  std::optional<bool> retryable;
  std::optional<AwsService> source_service;
  // The kind of the outermost failure; never changes after creation.
  AwsFailureKind initial_kind = AwsFailureKind::unknown;
  AwsFailureKind failure_kind = AwsFailureKind::unknown;

  AwsFailureExtraction() = default;
  // A new extraction whose initial and final kinds are `kind`.
  explicit AwsFailureExtraction(AwsFailureKind kind) : initial_kind(kind), failure_kind(kind) {}

  // Merges what an AWS reply says. Code and message are taken only when one of
  // them is not blank (then both replace the earlier ones, a blank one as
  // absent); a code decides `retryable` by the code lists, overriding earlier
  // decisions; the kind becomes `service`, or `credentials` below a provider
  // failure (`config` stays). A non-blank request id and a status are always
  // taken; the status decides `retryable` only while it is undecided. With
  // `record_source`, the given service and operation become the source.
  void apply_aws_metadata(std::optional<AwsService> source_service, std::optional<std::string_view> source_operation,
                          std::optional<std::string_view> code, std::optional<std::string_view> message,
                          std::optional<std::string> request_id, std::optional<std::uint16_t> http_status,
                          bool record_source);

  friend bool operator==(const AwsFailureExtraction&, const AwsFailureExtraction&) = default;
};

// The status rule, only while `retryable` is undecided: 408, 425, 429, 500,
// 502, 503, 504 make it true, any other 4xx false, anything else leaves it.
void apply_status_rule(std::optional<bool>& retryable, std::uint16_t status);

// The code rule: true or false for the codes of the two lists, none otherwise.
[[nodiscard]] std::optional<bool> retryable_by_code(std::string_view code);

// The `AwsError` of a finished extraction, with its user message and chain.
[[nodiscard]] AwsError aws_error_from_extraction(const AwsErrorContext& context, AwsFailureExtraction extraction);

// A chain entry's comparison form: runs of white space become one blank, the
// ends are dropped, ASCII letters are lower-cased.
[[nodiscard]] std::string normalize_diagnostic_message(std::string_view text);

// The call itself was denied (a denial inside a nested call does not count).
[[nodiscard]] bool is_access_denied(const AwsError& error);
// The sign-in behind the call has ended: an expired or refused token, or no
// credentials or token could be loaded.
[[nodiscard]] bool sign_in_ended(const AwsError& error);

}  // namespace corvabel::aws_tracing
