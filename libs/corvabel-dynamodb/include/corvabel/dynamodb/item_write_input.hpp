#pragma once

// The item write records the table screens send (snake_case keys, values
// in plain JSON), their readers, the conversion of their values into
// attribute values and the check that an update changes something.
//
// Each record reads from an object (keys exact, unknown keys skipped, a
// null optional = absent, a repeated key refused) or from an array of its
// field values in declared order.

#include <expected>
#include <map>
#include <optional>
#include <platform/aws/dynamodb/attribute_value.hpp>
#include <platform/json/reader.hpp>
#include <platform/json/value.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvabel/dynamodb/dynamo_error.hpp"

namespace corvabel::dynamodb {

namespace ddb = platform::aws::dynamodb;

// Placeholder to attribute name, passed on unchanged.
using ExpressionNames = std::map<std::string, std::string, std::less<>>;

// One update of one item; also the fields of a batch "Update". The
// condition (for example that the item still exists, so an update never
// creates a partial item) is read from the object form only: the array form
// keeps its five fields.
struct UpdateItemInput {
  platform::json::Object key_values{};  // may be empty: DynamoDB refuses it
  std::optional<std::string> set_expression{};
  std::optional<std::string> remove_expression{};
  std::optional<ExpressionNames> expression_attribute_names{};
  std::optional<platform::json::Object> expression_attribute_values{};  // {} is present and empty
  std::optional<std::string> condition_expression{};
  friend bool operator==(const UpdateItemInput&, const UpdateItemInput&) = default;
};

// The fields of a batch "Put": the whole item.
struct PutItemInput {
  platform::json::Object item{};
  std::optional<std::string> condition_expression{};
  std::optional<ExpressionNames> expression_attribute_names{};
  std::optional<platform::json::Object> expression_attribute_values{};
  friend bool operator==(const PutItemInput&, const PutItemInput&) = default;
};

// The fields of a batch "Delete".
struct DeleteItemInput {
  platform::json::Object key_values{};
  std::optional<std::string> condition_expression{};
  std::optional<ExpressionNames> expression_attribute_names{};
  std::optional<platform::json::Object> expression_attribute_values{};
  friend bool operator==(const DeleteItemInput&, const DeleteItemInput&) = default;
};

// {"operation_type": "Update" | "Delete" | "Put", "input": {...}}, the two
// keys in either order, or the array [tag, fields]; tags match exactly.
struct BatchOperation {
  std::variant<UpdateItemInput, DeleteItemInput, PutItemInput> input{};
  friend bool operator==(const BatchOperation&, const BatchOperation&) = default;
};

// The operations on one table, in the order given.
struct BatchWriteInput {
  std::string table_arn{};
  std::string profile_name{};
  std::vector<BatchOperation> operations{};
  friend bool operator==(const BatchWriteInput&, const BatchWriteInput&) = default;
};

platform::json::ReadResult from_json(const platform::json::Value& v, UpdateItemInput& out);
platform::json::ReadResult from_json(const platform::json::Value& v, PutItemInput& out);
platform::json::ReadResult from_json(const platform::json::Value& v, DeleteItemInput& out);
platform::json::ReadResult from_json(const platform::json::Value& v, BatchOperation& out);
platform::json::ReadResult from_json(const platform::json::Value& v, BatchWriteInput& out);

// Plain-JSON values to attribute values through `marshall`. Numbers keep
// their text and typed one-member objects ({"N": "1.50"}, {"B": "..."},
// {"NS": [...]}) keep their type, so a write loses nothing. A refused value
// becomes the construction failure of the `operation` call whose cause is a
// DynamoError "Failed to convert key value: {}", "Failed to convert item
// attribute: {}" or "Failed to convert expression attribute value: {}",
// answered as `ErrorResponse::from_sdk_error` of it; callers attach their
// context with `with_context`.
[[nodiscard]] std::expected<ddb::AttributeMap, ErrorResponse> convert_key_values(
    const platform::json::Object& key_values, std::string_view operation);
[[nodiscard]] std::expected<ddb::AttributeMap, ErrorResponse> convert_item_attributes(
    const platform::json::Object& item, std::string_view operation);
// Absent stays absent.
[[nodiscard]] std::expected<std::optional<ddb::AttributeMap>, ErrorResponse> convert_expression_values(
    const std::optional<platform::json::Object>& values, std::string_view operation);

// Passes when SET or, failing that, REMOVE is present and not blank after
// trimming Unicode white space; else "Either SET or REMOVE expression must be
// provided". The expressions are not changed.
[[nodiscard]] std::optional<ErrorResponse> validate_update_actions(const std::optional<std::string>& set_expression,
                                                                   const std::optional<std::string>& remove_expression);

// The first "Update" of the list that fails `validate_update_actions`, with
// its input's "TransactWriteItems" context (profile, region of the table ARN,
// the ARN) attached as its AWS error record and metadata.
[[nodiscard]] std::optional<ErrorResponse> validate_batch_write_update_actions(
    const std::vector<BatchWriteInput>& inputs);

// True when `text` is empty after trimming Unicode white space (UTF-8).
[[nodiscard]] bool is_blank(std::string_view text) noexcept;

}  // namespace corvabel::dynamodb
