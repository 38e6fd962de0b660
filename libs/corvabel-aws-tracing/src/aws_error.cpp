/*
 * Gives AwsError and its two enums their JSON form, reads that form back, and renders an error as
 * one line of text for diagnostics. Enum values become names through tables indexed by the enum's
 * number, and reading searches the same tables, so a name survives the round trip. The error's
 * writer and reader use the same member keys and must be changed together. The diagnostic line is
 * separate: it uses snake_case names and has no reader here.
 */
#include "corvabel/aws_tracing/aws_error.hpp"

#include <array>
#include <span>
#include <utility>

#include <platform/json/parser.hpp>

namespace corvabel::aws_tracing {
namespace json = platform::json;
namespace {

// The position in the table is the enumerator's numeric value: index 5 gives "ssoOidc" here and
// "SSO OIDC" in kServiceLabels. A new or moved enumerator needs the same change at the same place
// in both tables, or every later service gets the wrong name.
constexpr std::array<std::string_view, 9> kServiceNames = {"athena",  "dsql",   "dynamodb", "sts",    "sso",
                                                           "ssoOidc", "signIn", "s3",       "unknown"};
constexpr std::array<std::string_view, 9> kServiceLabels = {"Athena",   "Aurora DSQL", "DynamoDB", "STS", "SSO",
                                                            "SSO OIDC", "AWS Sign-In", "S3",       "AWS"};
// Indexed by the numeric value of AwsFailureKind, in the same way as the service tables; from_json
// casts the found index straight back to the enum.
constexpr std::array<std::string_view, 11> kFailureKindNames = {"service",      "timeout",     "dispatch", "response",
                                                                "construction", "credentials", "config",   "tls",
                                                                "cancelled",    "skipped",     "unknown"};

// A JSON string naming one of `names` exactly; any other kind is a type error.
std::expected<std::size_t, json::Error> read_name(const json::Value& v, std::span<const std::string_view> names) {
  const std::string* text = v.if_string();
  if (text == nullptr) return std::unexpected(json::invalid_type(v, "a string"));
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The comparison is exact, including case: "dynamodb" matches, while the display label
    // "DynamoDB" does not.
    if (names[i] == *text) return i;
  }
  // The error carries the accepted names and the value's offset in the source text, so the caller
  // can report both.
  return std::unexpected(json::unknown_variant(*text, names, v.source_offset()));
}

}  // namespace

std::string_view json_name(AwsService service) noexcept { return kServiceNames[static_cast<std::size_t>(service)]; }
std::string_view json_name(AwsFailureKind kind) noexcept { return kFailureKindNames[static_cast<std::size_t>(kind)]; }
std::string_view label(AwsService service) noexcept { return kServiceLabels[static_cast<std::size_t>(service)]; }

void to_json(json::Writer& w, AwsService service) { w.string(json_name(service)); }
void to_json(json::Writer& w, AwsFailureKind kind) { w.string(json_name(kind)); }

void to_json(json::Writer& w, const AwsError& e) {
  w.begin_object()
      .member("message", e.message)
      .member("userMessage", e.user_message)
      .member("service", e.service)
      .member("operation", e.operation)
      .member("profile", e.profile)
      .member("region", e.region)
      .member("resource", e.resource)
      .member("sourceService", e.source_service)
      .member("sourceOperation", e.source_operation)
      .member("providerKind", e.provider_kind)
      .member("errorChain", e.error_chain)
      .member("awsErrorCode", e.aws_error_code)
      .member("awsRequestId", e.aws_request_id);
  // An absent status is written as an explicit null, so the "httpStatus" key is present in each
  // error object.
  w.key("httpStatus");
  if (e.http_status) {
    w.unsigned_integer(*e.http_status);
  } else {
    w.null();
  }
  w.member("failureKind", e.failure_kind).member("retryable", e.retryable).member("raw", e.raw).end_object();
}

json::Value to_value(const AwsError& error) {
  // Written once and read back, so both forms come from the one writer.
  std::string text = json::to_json_text(error);
  auto parsed = json::parse(text);
  // If the text could not be parsed back, the caller gets a default-constructed Value and no
  // error.
  return parsed ? std::move(*parsed) : json::Value();
}

json::ReadResult from_json(const json::Value& v, AwsService& out) {
  auto index = read_name(v, kServiceNames);
  if (!index) return std::unexpected(std::move(index.error()));
  // The index came from a search of kServiceNames, so it lies within the table; on failure the
  // function has already returned and out is unchanged.
  out = static_cast<AwsService>(*index);
  return {};
}

json::ReadResult from_json(const json::Value& v, AwsFailureKind& out) {
  auto index = read_name(v, kFailureKindNames);
  if (!index) return std::unexpected(std::move(index.error()));
  out = static_cast<AwsFailureKind>(*index);
  return {};
}

json::ReadResult from_json(const json::Value& v, AwsError& out) {
  // Members are read into a local error and moved to out only after the whole record was accepted.
  // A failure halfway, say a bad "failureKind" after a good "message", leaves the caller's object
  // as it was.
  AwsError e;
  auto r = json::Record("AwsError")
               .object_only()
               .required("message", e.message)
               .required("userMessage", e.user_message)
               .required("service", e.service)
               .required("operation", e.operation)
               .optional("profile", e.profile)
               .optional("region", e.region)
               .optional("resource", e.resource)
               .optional("sourceService", e.source_service)
               .optional("sourceOperation", e.source_operation)
               .optional("providerKind", e.provider_kind)
               .optional("errorChain", e.error_chain)
               .optional("awsErrorCode", e.aws_error_code)
               .optional("awsRequestId", e.aws_request_id)
               .optional("httpStatus", e.http_status)
               .required("failureKind", e.failure_kind)
               .optional("retryable", e.retryable)
               .optional("raw", e.raw)
               .read(v);
  if (!r) return r;
  out = std::move(e);
  return {};
}

// Values are copied without quotes or escaping, and an absent optional reads None, so a message
// that contains ", " looks like a member boundary. The result is meant for reading and cannot be
// parsed back reliably.
std::string diagnostic_text(const AwsError& e) {
  std::string out = "AwsError { ";
  const auto text = [&out](std::string_view name, std::string_view value) {
    out += name;
    out += ": ";
    out += value;
    out += ", ";
  };
  const auto opt = [&text](std::string_view name, const std::optional<std::string>& value) {
    text(name, value ? std::string_view(*value) : std::string_view("None"));
  };
  text("message", e.message);
  text("user_message", e.user_message);
  text("service", json_name(e.service));
  text("operation", e.operation);
  opt("profile", e.profile);
  opt("region", e.region);
  opt("resource", e.resource);
  text("source_service", e.source_service ? json_name(*e.source_service) : "None");
  opt("source_operation", e.source_operation);
  opt("provider_kind", e.provider_kind);
  // An absent chain reads None, while a present one is shown as JSON text, which keeps the borders
  // between its entries visible.
  std::string chain = "None";
  if (e.error_chain) chain = json::to_json_text(*e.error_chain);
  text("error_chain", chain);
  opt("aws_error_code", e.aws_error_code);
  opt("aws_request_id", e.aws_request_id);
  text("http_status", e.http_status ? std::to_string(*e.http_status) : "None");
  text("failure_kind", json_name(e.failure_kind));
  text("retryable", e.retryable ? (*e.retryable ? "true" : "false") : "None");
  opt("raw", e.raw);
  // Each member was added with a trailing ", ", so the last two characters are removed before the
  // closing brace. At least one member is always added, which keeps the size from going below two.
  out.resize(out.size() - 2);
  out += " }";
  return out;
}

}  // namespace corvabel::aws_tracing
