#pragma once

// The one failure record of anything that went wrong while talking to AWS,
// with its service and failure-kind enumerations and their JSON forms.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <platform/json/reader.hpp>
#include <platform/json/value.hpp>
#include <platform/json/writer.hpp>

namespace corvabel::aws_tracing {

// The AWS service of a call or of a failure; the order is the wire order.
enum class AwsService : std::uint8_t { athena, dsql, dynamodb, sts, sso, sso_oidc, sign_in, s3, unknown };

// What kind of failure ended a call; the order is the wire order.
enum class AwsFailureKind : std::uint8_t {
  service,
  timeout,
  dispatch,
  response,
  construction,
  credentials,
  config,
  tls,
  cancelled,
  skipped,
  unknown,
};

// The JSON name ("ssoOidc", "signIn", ...): the only text form on the wire.
[[nodiscard]] std::string_view json_name(AwsService service) noexcept;
[[nodiscard]] std::string_view json_name(AwsFailureKind kind) noexcept;

// The name used inside user messages ("Aurora DSQL", "AWS" for unknown).
[[nodiscard]] std::string_view label(AwsService service) noexcept;

struct AwsError {
  std::string message;
  std::string user_message;
  AwsService service = AwsService::unknown;
  std::string operation;
  std::optional<std::string> profile;
  std::optional<std::string> region;
  std::optional<std::string> resource;
  std::optional<AwsService> source_service;
  std::optional<std::string> source_operation;
  std::optional<std::string> provider_kind;
  std::optional<std::vector<std::string>> error_chain;
  std::optional<std::string> aws_error_code;
  std::optional<std::string> aws_request_id;
  std::optional<std::uint16_t> http_status;
  AwsFailureKind failure_kind = AwsFailureKind::unknown;
  std::optional<bool> retryable;
  std::optional<std::string> raw;

  friend bool operator==(const AwsError&, const AwsError&) = default;
};

// Seventeen keys in fixed order, an absent value as null.
void to_json(platform::json::Writer& w, const AwsError& error);
void to_json(platform::json::Writer& w, AwsService service);
void to_json(platform::json::Writer& w, AwsFailureKind kind);

// The record as a dynamic value, with the same keys in the same order.
[[nodiscard]] platform::json::Value to_value(const AwsError& error);

// Objects only; unknown keys are skipped, a repeated known key, a missing one
// of the five always-present keys, an unknown enumerator or a value of the
// wrong kind fails the whole read.
platform::json::ReadResult from_json(const platform::json::Value& v, AwsError& out);
// A JSON string equal to one of the JSON names; nothing else.
platform::json::ReadResult from_json(const platform::json::Value& v, AwsService& out);
platform::json::ReadResult from_json(const platform::json::Value& v, AwsFailureKind& out);

// Every member by name, for log lines; never parsed.
[[nodiscard]] std::string diagnostic_text(const AwsError& error);

}  // namespace corvabel::aws_tracing
