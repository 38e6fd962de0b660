#pragma once

// An older request on the IPC boundary: the argument "request" of
// `save_dynamo_request_command` and the answer of
// `load_dynamo_request_command`. A twin of the request file's record: the
// same four operation kinds, the same fields under their JSON names. Free
// JSON values keep every number's exact text and the member order of nested
// objects; the request's own maps are keyed maps.
//
// Writing: compact, every member present (an absent optional as null), an
// operation's "type" first. Reading: the tag "type" wherever it stands,
// unknown keys ignored, a record also as a positional array.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <platform/json/reader.hpp>
#include <platform/json/value.hpp>
#include <platform/json/writer.hpp>

namespace corvabel::protocol::requests {

using JsonMap = std::map<std::string, platform::json::Value, std::less<>>;
using TextMap = std::map<std::string, std::string, std::less<>>;

struct QueryOperation {
  std::string name;
  std::string table_arn;
  std::optional<std::string> profile_name;
  std::string key_condition_expression;
  JsonMap expression_attribute_values;
  TextMap expression_attribute_names;
  std::optional<std::string> index_name;
  std::optional<std::int32_t> limit;
  bool consistent_read = false;
  std::optional<bool> scan_index_forward;
  std::optional<std::string> depends_on;
  friend bool operator==(const QueryOperation&, const QueryOperation&) = default;
};

struct UpdateOperation {
  std::string name;
  std::string table_arn;
  std::optional<std::string> profile_name;
  JsonMap key_values;
  std::optional<std::string> set_expression;
  std::optional<std::string> remove_expression;
  TextMap expression_attribute_names;
  JsonMap expression_attribute_values;
  std::optional<std::string> depends_on;
  friend bool operator==(const UpdateOperation&, const UpdateOperation&) = default;
};

struct DeleteOperation {
  std::string name;
  std::string table_arn;
  std::optional<std::string> profile_name;
  JsonMap key_values;
  std::optional<std::string> condition_expression;
  std::optional<TextMap> expression_attribute_names;
  std::optional<JsonMap> expression_attribute_values;
  std::optional<std::string> depends_on;
  friend bool operator==(const DeleteOperation&, const DeleteOperation&) = default;
};

struct PutOperation {
  std::string name;
  std::string table_arn;
  std::optional<std::string> profile_name;
  JsonMap item;
  std::optional<std::string> condition_expression;
  std::optional<TextMap> expression_attribute_names;
  std::optional<JsonMap> expression_attribute_values;
  std::optional<std::string> depends_on;
  friend bool operator==(const PutOperation&, const PutOperation&) = default;
};

// Variant index order is the order of the "type" names: query, update, delete, put.
using Operation = std::variant<QueryOperation, UpdateOperation, DeleteOperation, PutOperation>;

struct DynamoRequest {
  std::string name;
  std::vector<Operation> operations;
  JsonMap variables;
  friend bool operator==(const DynamoRequest&, const DynamoRequest&) = default;
};

void to_json(platform::json::Writer& w, const QueryOperation& v);
void to_json(platform::json::Writer& w, const UpdateOperation& v);
void to_json(platform::json::Writer& w, const DeleteOperation& v);
void to_json(platform::json::Writer& w, const PutOperation& v);
// {"type": ..., then the record's members}.
void to_json(platform::json::Writer& w, const Operation& v);
void to_json(platform::json::Writer& w, const DynamoRequest& v);

platform::json::ReadResult from_json(const platform::json::Value& v, QueryOperation& out);
platform::json::ReadResult from_json(const platform::json::Value& v, UpdateOperation& out);
platform::json::ReadResult from_json(const platform::json::Value& v, DeleteOperation& out);
platform::json::ReadResult from_json(const platform::json::Value& v, PutOperation& out);
// Internally tagged by "type"; anything but an object or an array is
// "invalid type: {}, expected internally tagged enum Operation".
platform::json::ReadResult from_json(const platform::json::Value& v, Operation& out);
// "name" and "operations" required, "variables" absent = empty; or the
// array [name, operations, variables?].
platform::json::ReadResult from_json(const platform::json::Value& v, DynamoRequest& out);

}  // namespace corvabel::protocol::requests
