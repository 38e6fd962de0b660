#pragma once
// An older request file: a named list of DynamoDB item operations and a set
// of variables, one TOML file per request. Numbers inside the free values
// are kept as one-entry tables under the reserved number key, so that no
// digit is lost on the way through TOML.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <platform/json/value.hpp>

#include "corvabel/wexl/legacy_format/error.hpp"

namespace corvabel::wexl::legacy_format {

using JsonMap = std::map<std::string, platform::json::Value>;
using StringMap = std::map<std::string, std::string>;

struct QueryOperation {
  std::string name;
  std::string table_arn;
  std::optional<std::string> profile_name;
  std::string key_condition_expression;
  JsonMap expression_attribute_values;
  StringMap expression_attribute_names;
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
  StringMap expression_attribute_names;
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
  std::optional<StringMap> expression_attribute_names;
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
  std::optional<StringMap> expression_attribute_names;
  std::optional<JsonMap> expression_attribute_values;
  std::optional<std::string> depends_on;
  friend bool operator==(const PutOperation&, const PutOperation&) = default;
};

using Operation = std::variant<QueryOperation, UpdateOperation, DeleteOperation, PutOperation>;

struct DynamoRequest {
  std::string name;
  std::vector<Operation> operations;
  JsonMap variables;

  // The file's text; TomlWrite "unsupported unit type" for a null anywhere.
  [[nodiscard]] std::expected<std::string, CorvabelCoreError> to_toml() const;
  // TomlRead with the reader's text, located where the text has a place.
  [[nodiscard]] static std::expected<DynamoRequest, CorvabelCoreError> from_toml(std::string_view text);
  [[nodiscard]] static std::expected<DynamoRequest, CorvabelCoreError> load_from_file(
      const std::filesystem::path& path);
  // Replaces the file whole (temporary file, fsync, rename): a failed or
  // interrupted save leaves the former content.
  [[nodiscard]] std::expected<void, CorvabelCoreError> save_to_file(const std::filesystem::path& path) const;

  friend bool operator==(const DynamoRequest&, const DynamoRequest&) = default;
};

}  // namespace corvabel::wexl::legacy_format
