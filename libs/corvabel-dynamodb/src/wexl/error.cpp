/*
 * Builds the failures that operations of this library end with, and reads single fields out of an
 * Operation for the code that assembles requests. A failure starts from a plain code and message,
 * from a failed AWS call or from a termination, and all three ways wrap a WexlDynamoError. Table
 * lookup runs in steps: table_reference checks the ARN, then table_to_send turns it into what the
 * client's endpoint is sent, or table_name cuts the bare name out of it.
 */
#include "corvabel/dynamodb/wexl/error.hpp"

#include <fmt/format.h>
#include <corvabel/aws_tracing/sdk_failure.hpp>

#include "corvabel/dynamodb/table_arn.hpp"
#include "white_space.hpp"

namespace corvabel::dynamodb::wexl {

namespace value = core::wexl::value;

// An AWS error's message begins with its code already.
std::string WexlDynamoError::to_string() const {
  // The separator is part of the test, so code "Foo" leaves "Foo: bad" as it is, while "Foobar"
  // becomes "Foo: Foobar".
  if (message.starts_with(code + ": ")) return message;
  return code + ": " + message;
}

// Both optional members stay empty; of the builders here, only aws_error attaches an AWS record.
Failure error(std::string_view code, std::string message) {
  return Failure::now(WexlDynamoError{std::string(code), std::move(message), std::nullopt, std::nullopt});
}

namespace {

std::optional<std::string> string_field(const Operation& operation, std::string_view key) {
  if (auto text = operation.string(key)) return std::string(*text);
  return std::nullopt;
}

// Points into operation.fields, so the result holds only while the operation lives and its fields
// stay unchanged. A field that is present is found whatever its value's type; null means the key
// is missing.
const Value* field(const Operation& operation, std::string_view key) {
  auto found = operation.fields.find(key);
  return found == operation.fields.end() ? nullptr : &found->second;
}

// "aws", "aws-cn", "aws-us-gov": "aws" and then only 'a' to 'z' and '-'.
bool is_partition(std::string_view part) {
  if (!part.starts_with("aws")) return false;
  for (char c : part.substr(3)) {
    if (!((c >= 'a' && c <= 'z') || c == '-')) return false;
  }
  return true;
}

// For "arn:aws:dynamodb:eu-west-1:1:table/Orders" the loop cuts five parts at the colons and
// leaves "table/Orders" as the sixth. Region and account need only be non-empty.
bool is_table_arn(std::string_view text) {
  if (detail::contains_white_space(text)) return false;
  std::string_view parts[6];
  std::string_view rest = text;
  for (int i = 0; i < 5; ++i) {
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos) return false;
    parts[i] = rest.substr(0, colon);
    rest.remove_prefix(colon + 1);
  }
  parts[5] = rest;  // keeps any further colons
  if (parts[0] != "arn" || !is_partition(parts[1]) || parts[2] != "dynamodb") return false;
  if (parts[3].empty() || parts[4].empty()) return false;
  // "table/" is six characters long, so a sixth part of that size or less has no table name.
  if (!parts[5].starts_with("table/") || parts[5].size() <= 6) return false;
  const std::string_view table = parts[5].substr(6);
  // A further slash or colon means something below the table, such as "table/Orders/index/ByDate",
  // and is refused.
  return table.find('/') == std::string_view::npos && table.find(':') == std::string_view::npos;
}

}  // namespace

Failure aws_error(const ddb::DynamoDbClient& client, const Operation& operation, std::string_view api_operation,
                  const platform::aws::CallFailure& failure) {
  // An empty region in the configuration is passed on as absent, not as an empty text.
  std::optional<std::string> region;
  if (!client.config().region.empty()) region = client.config().region;
  aws_tracing::AwsErrorContext base;
  base.operation = std::string(api_operation);
  base.service = aws_tracing::AwsService::dynamodb;
  auto context = std::move(base)
                     .maybe_profile(string_field(operation, "profileName"))
                     .maybe_region(std::move(region))
                     .maybe_resource(string_field(operation, "tableArn"));
  aws_tracing::AwsError record =
      aws_tracing::aws_error_from_extraction(context, aws_tracing::extract_aws_failure(failure));
  // Code and message are copied out first, because the record itself is moved into the error
  // afterwards. An answer without a code gets the general codes::aws.
  std::string code = record.aws_error_code ? *record.aws_error_code : std::string(codes::aws);
  std::string message = record.message;
  return Failure::now(WexlDynamoError{std::move(code), std::move(message), std::move(record), std::nullopt});
}

// Carries the instant stored in the termination, not the moment at which the failure is built.
Failure terminated(const Termination& termination) {
  return Failure::at_instant(
      WexlDynamoError{std::string(termination.code()), std::string(termination.text()), std::nullopt, std::nullopt},
      termination.at);
}

Outcome<const Value*> required(const Operation& operation, std::string_view key) {
  if (const Value* found = field(operation, key)) return found;
  return std::unexpected(error(codes::missing_field, fmt::format("{} is required.", key)));
}

std::optional<std::int64_t> integer(const Operation& operation, std::string_view key) {
  if (const Value* found = field(operation, key)) return value::as_i64(*found);
  return std::nullopt;
}

// A value of another type is treated like a missing field: the fallback is used and no error is
// raised.
bool boolean(const Operation& operation, std::string_view key, bool fallback) {
  if (const Value* found = field(operation, key)) {
    if (const bool* flag = found->if_bool()) return *flag;
  }
  return fallback;
}

// Spellings are matched exactly, so "ALL_OLD" as input is not recognised and gives the fallback,
// as a missing field does.
std::string_view return_values(const Operation& operation, std::string_view fallback) {
  const auto text = operation.string("returnValues");
  if (!text) return fallback;
  if (*text == "none") return "NONE";
  if (*text == "all-old") return "ALL_OLD";
  if (*text == "all-new") return "ALL_NEW";
  if (*text == "updated-old") return "UPDATED_OLD";
  if (*text == "updated-new") return "UPDATED_NEW";
  return fallback;
}

std::string_view capacity_setting(const Operation& operation) {
  const auto text = operation.string("returnConsumedCapacity");
  // An absent setting compares unequal to both texts and so ends at "NONE".
  if (text == "indexes") return "INDEXES";
  if (text == "total") return "TOTAL";
  return "NONE";
}

Value json_to_value(const platform::json::Value& json) { return value::from_json(json); }

Outcome<std::string> table_reference(const Operation& operation) {
  // Tested before tableArn is read: an operation that has tableName is refused even when its ARN
  // is valid.
  if (field(operation, "tableName") != nullptr) {
    return std::unexpected(error(codes::invalid_table_reference, "Use tableArn to identify the table."));
  }
  const auto arn = operation.string("tableArn");
  if (!arn) return std::unexpected(error(codes::missing_field, "tableArn is required."));
  if (!is_table_arn(*arn))
    return std::unexpected(error(codes::invalid_table_reference, "Expected a DynamoDB table ARN."));
  return std::string(*arn);
}

Outcome<std::string> table_to_send(const ddb::DynamoDbClient& client, const Operation& operation) {
  auto arn = table_reference(operation);
  if (!arn) return arn;
  return table_to_send(client, *arn);
}

std::string table_to_send(const ddb::DynamoDbClient& client, std::string_view table_arn) {
  return table_for_endpoint(table_arn, client.config().endpoint_url);
}

Outcome<std::string> table_name(const Operation& operation) {
  auto arn = table_reference(operation);
  if (!arn) return arn;
  // The sixth part begins after the fifth colon, with "table/".
  std::size_t at = 0;
  // With "arn:aws:dynamodb:eu-west-1:1:table/Orders", at becomes 4, 8, 17, 27 and 29, and the name
  // starts at 29 + 6 = 35. The search cannot miss, since table_reference has already made sure of
  // five colons.
  for (int i = 0; i < 5; ++i) at = arn->find(':', at) + 1;
  return arn->substr(at + 6);
}

}  // namespace corvabel::dynamodb::wexl
