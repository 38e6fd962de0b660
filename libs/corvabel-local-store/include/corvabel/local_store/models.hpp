#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Row records of the store's tables: one field per column, in column order,
// decoded by position. Insert records borrow their texts from the caller for the
// length of one call.
namespace corvabel::local_store::models {

struct AwsProfile {
  std::int32_t id = 0;
  std::string name;
  std::optional<std::string> endpoint_url;
  bool operator==(const AwsProfile&) const = default;
};

struct NewAwsProfile {
  std::string_view name;
  std::optional<std::string_view> endpoint_url;
};

struct DynamoTable {
  std::int32_t id = 0;
  std::string name;
  std::string arn;
  std::string region;
  std::string profile;
  std::string account_id;
  bool operator==(const DynamoTable&) const = default;
};

// A row of `table_schema` (the cached key schema of one table).
struct TableSchema {
  std::int32_t id = 0;
  std::string table_arn;
  std::string region;
  std::string name;
  std::string pk_name;
  std::string pk_type;
  std::optional<std::string> sk_name;
  std::optional<std::string> sk_type;
  std::string billing_mode;
  std::string created_at;
  std::string updated_at;
};

// A row of `index_schema` (one secondary index of a cached table).
struct IndexSchema {
  std::int32_t id = 0;
  std::int32_t table_schema_id = 0;
  std::string name;
  std::string index_type;
  std::string pk_name;
  std::string pk_type;
  std::optional<std::string> sk_name;
  std::optional<std::string> sk_type;
};

struct NewTableSchema {
  std::string_view table_arn;
  std::string_view region;
  std::string_view name;
  std::string_view pk_name;
  std::string_view pk_type;
  std::optional<std::string_view> sk_name;
  std::optional<std::string_view> sk_type;
  std::string_view billing_mode;
};

struct NewIndexSchema {
  std::int32_t table_schema_id = 0;
  std::string_view name;
  std::string_view index_type;
  std::string_view pk_name;
  std::string_view pk_type;
  std::optional<std::string_view> sk_name;
  std::optional<std::string_view> sk_type;
};

struct Environment {
  std::int32_t id = 0;
  std::string name;
  std::string created_at;
  std::string updated_at;
  bool operator==(const Environment&) const = default;
};

struct EnvironmentVariable {
  std::int32_t id = 0;
  std::int32_t environment_id = 0;
  std::string name;
  std::string value;
  bool enabled = true;
  bool is_secret = false;
  std::string created_at;
  std::string updated_at;
  bool operator==(const EnvironmentVariable&) const = default;
};

struct NewEnvironmentVariable {
  std::int32_t environment_id = 0;
  std::string_view name;
  std::string_view value;
  bool enabled = true;
  bool is_secret = false;
  std::string_view created_at;
  std::string_view updated_at;
};

struct TableFilterPath {
  std::int32_t id = 0;
  std::string table_arn;
  std::string normalized_path;
  std::string observed_types_json;
  std::int64_t seen_count = 0;
  std::string first_seen_at;
  std::string last_seen_at;
};

}  // namespace corvabel::local_store::models
