#pragma once

// The error of every DynamoDB operation of request documents, the builders
// of its failures, and the lenient readers of the fields many operations
// share. A field is looked up by its exact key among the operation's
// fields; the readers never change the operation.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <corvabel/aws_tracing/aws_error.hpp>
#include <corvabel/core/wexl/control/records.hpp>
#include <corvabel/core/wexl/operation.hpp>
#include <corvabel/core/wexl/value/value.hpp>
#include <platform/aws/call_failure.hpp>
#include <platform/aws/dynamodb/dynamodb_client.hpp>
#include <platform/json/value.hpp>

namespace corvabel::dynamodb::wexl {

namespace ddb = platform::aws::dynamodb;
using core::wexl::Operation;
using core::wexl::OperationKind;
using core::wexl::control::Termination;
using core::wexl::value::Value;

namespace codes {
inline constexpr std::string_view aws = "WEXL_AWS";
inline constexpr std::string_view schema = "WEXL_SCHEMA";
inline constexpr std::string_view type_mismatch = "WEXL_TYPE_MISMATCH";
inline constexpr std::string_view missing_field = "WEXL_MISSING_FIELD";
inline constexpr std::string_view invalid_table_reference = "WEXL_INVALID_TABLE_REFERENCE";
inline constexpr std::string_view unsupported_operation = "WEXL_UNSUPPORTED_OPERATION";
inline constexpr std::string_view timeout = "WEXL_TIMEOUT";
inline constexpr std::string_view cancelled = "WEXL_CANCELLED";
inline constexpr std::string_view typed_value = "WEXL_TYPED_VALUE";
inline constexpr std::string_view io = "WEXL_IO";
}  // namespace codes

struct WexlDynamoError {
  // A WEXL_ code, or for a failed AWS call the AWS error code.
  std::string code;
  // One whole sentence for the user.
  std::string message;
  // The record of a failed AWS call.
  std::optional<aws_tracing::AwsError> aws;
  // Machine-readable detail; none of the builders here fill it.
  std::optional<platform::json::Value> details;

  // "{code}: {message}".
  [[nodiscard]] std::string to_string() const;
};

using Failure = core::wexl::control::ExecutionFailure<WexlDynamoError>;
template <class T>
using Outcome = std::expected<T, Failure>;

// A failure with that code and message, made now.
[[nodiscard]] Failure error(std::string_view code, std::string message);

// The failure of a failed DynamoDB call of `api_operation` ("GetItem", ...):
// code the AWS error code when the answer had one, else WEXL_AWS; message the
// AWS error's technical message; the AWS error attached. Its context names
// the operation's "profileName" and "tableArn" (when strings) and the
// client's region.
[[nodiscard]] Failure aws_error(const ddb::DynamoDbClient& client, const Operation& operation,
                                std::string_view api_operation, const platform::aws::CallFailure& failure);

// WEXL_TIMEOUT "The deadline expired." or WEXL_CANCELLED "Execution was
// cancelled.", stamped with the termination's instant.
[[nodiscard]] Failure terminated(const Termination& termination);

// The field, of any kind, or WEXL_MISSING_FIELD "{key} is required.".
[[nodiscard]] Outcome<const Value*> required(const Operation& operation, std::string_view key);
// The field as an exact signed 64-bit integer (an integer, an integral
// float, an integral decimal); none for an absent field or any other value.
[[nodiscard]] std::optional<std::int64_t> integer(const Operation& operation, std::string_view key);
// The field when it is a bool, else `fallback`.
[[nodiscard]] bool boolean(const Operation& operation, std::string_view key, bool fallback);
// "returnValues": "none", "all-old", "all-new", "updated-old", "updated-new"
// (exactly) give NONE, ALL_OLD, ALL_NEW, UPDATED_OLD, UPDATED_NEW; anything
// else `fallback`.
[[nodiscard]] std::string_view return_values(const Operation& operation, std::string_view fallback);
// "returnConsumedCapacity": "indexes" INDEXES, "total" TOTAL, else NONE.
[[nodiscard]] std::string_view capacity_setting(const Operation& operation);
// A JSON document as a value (numbers by the model's plain reading).
[[nodiscard]] Value json_to_value(const platform::json::Value& json);

// The "tableArn" text when it is a DynamoDB table ARN. Failures:
// WEXL_INVALID_TABLE_REFERENCE "Use tableArn to identify the table." (a
// "tableName" field of any kind), WEXL_MISSING_FIELD "tableArn is
// required.", WEXL_INVALID_TABLE_REFERENCE "Expected a DynamoDB table ARN.".
[[nodiscard]] Outcome<std::string> table_reference(const Operation& operation);
// That ARN as a request through `client` names the table (the table's name
// for a local endpoint; `table_for_endpoint`), with the same failures.
[[nodiscard]] Outcome<std::string> table_to_send(const ddb::DynamoDbClient& client, const Operation& operation);
// `table_arn` as a request through `client` names it.
[[nodiscard]] std::string table_to_send(const ddb::DynamoDbClient& client, std::string_view table_arn);
// The table name inside that ARN.
[[nodiscard]] Outcome<std::string> table_name(const Operation& operation);

}  // namespace corvabel::dynamodb::wexl
