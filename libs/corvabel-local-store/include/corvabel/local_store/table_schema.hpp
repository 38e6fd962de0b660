#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvabel::local_store {

// The scalar type of a DynamoDB key attribute.
enum class KeyType { string, number, binary };

// A table's billing mode.
enum class Mode { provisioned, on_demand };

enum class IndexKind { global, local };

// Reading a KeyType from text failed. Its text is the message alone.
struct ParseKeyTypeError {
  std::string message;
  bool operator==(const ParseKeyTypeError&) const = default;
};

// Reading a Mode from text failed: "Invalid mode: {}".
struct ParseModeError {
  std::string message;
  bool operator==(const ParseModeError&) const = default;
};

// "S", "N" or "B".
std::string_view to_string(KeyType type) noexcept;
// Exactly "S", "N" or "B"; anything else fails with
// "Not a valid DynamoDB primary key type: {text}".
std::expected<KeyType, ParseKeyTypeError> parse_key_type(std::string_view text);

// "PROVISIONED" or "ON_DEMAND". The API's "PAY_PER_REQUEST" is not a Mode text:
// whoever reads a DescribeTable answer maps it first.
std::string_view to_string(Mode mode) noexcept;
std::expected<Mode, ParseModeError> parse_mode(std::string_view text);

// "GSI" or "LSI", as the key-schema cache stores the index kind.
std::string_view to_string(IndexKind kind) noexcept;
std::optional<IndexKind> parse_index_kind(std::string_view text) noexcept;

struct KeyAttribute {
  std::string name;
  KeyType type = KeyType::string;
  bool operator==(const KeyAttribute&) const = default;
};

struct IndexSchema {
  std::string name;
  IndexKind kind = IndexKind::global;
  KeyAttribute pk;
  std::optional<KeyAttribute> sk;
  bool operator==(const IndexSchema&) const = default;
};

// The key schema of one DynamoDB table; whoever holds it knows which table.
struct TableSchema {
  std::string region;
  std::string name;
  KeyAttribute pk;
  std::optional<KeyAttribute> sk;
  // Absent when the table has no secondary index (never an empty list when read
  // from the store).
  std::optional<std::vector<IndexSchema>> indexes;
  Mode mode = Mode::provisioned;
  bool operator==(const TableSchema&) const = default;
};

}  // namespace corvabel::local_store
