#pragma once

// What the table commands answer: a table's key schema, one page of items
// and a learned filter path. Written only (never read back), keys in fixed
// order, an absent optional value as null.

#include <cstdint>
#include <optional>
#include <platform/json/value.hpp>
#include <platform/json/writer.hpp>
#include <string>
#include <vector>

namespace corvabel::protocol::tables {

// The scalar type of a key attribute: "S", "N" or "B".
enum class KeyKind : std::uint8_t { s, n, b };
// "Gsi" or "Lsi", in exactly this letter case.
enum class IndexKind : std::uint8_t { gsi, lsi };
// "PROVISIONED" or "ON_DEMAND".
enum class TableMode : std::uint8_t { provisioned, on_demand };

struct TableKeySchema {
  std::string name{};
  KeyKind kind = KeyKind::s;
  friend bool operator==(const TableKeySchema&, const TableKeySchema&) = default;
};

struct TableIndexSchema {
  std::string name{};
  IndexKind kind = IndexKind::gsi;
  TableKeySchema pk{};
  std::optional<TableKeySchema> sk{};
  friend bool operator==(const TableIndexSchema&, const TableIndexSchema&) = default;
};

// The payload form of a table's key schema (answer of get_table_schema).
struct TableSchema {
  std::string region{};
  std::string name{};
  TableKeySchema pk{};
  std::optional<TableKeySchema> sk{};
  std::optional<std::vector<TableIndexSchema>> indexes{};
  TableMode mode = TableMode::provisioned;
  friend bool operator==(const TableSchema&, const TableSchema&) = default;
};

// One page of a Scan or Query. `last_evaluated_key` is the pagination cursor
// of the next page, absent on the last page.
struct DynamoTablePage {
  std::vector<platform::json::Object> items{};
  std::int32_t count = 0;
  std::int32_t scanned_count = 0;
  std::optional<std::string> last_evaluated_key{};
  std::string request_id{};
  // Per item, the marks of the attributes whose DynamoDB type plain JSON
  // cannot tell (sets, binary); written as "itemTypes" only when present.
  std::optional<std::vector<platform::json::Value>> item_types{};
  friend bool operator==(const DynamoTablePage&, const DynamoTablePage&) = default;
};

// One learned filter path of a table.
struct TableFilterPathSummary {
  std::string path{};
  std::vector<std::string> types{};
  std::int64_t seen_count = 0;
  std::string last_seen_at{};
  friend bool operator==(const TableFilterPathSummary&, const TableFilterPathSummary&) = default;
};

void to_json(platform::json::Writer& w, KeyKind kind);
void to_json(platform::json::Writer& w, IndexKind kind);
void to_json(platform::json::Writer& w, TableMode mode);
void to_json(platform::json::Writer& w, const TableKeySchema& v);
void to_json(platform::json::Writer& w, const TableIndexSchema& v);
void to_json(platform::json::Writer& w, const TableSchema& v);
void to_json(platform::json::Writer& w, const DynamoTablePage& v);
void to_json(platform::json::Writer& w, const TableFilterPathSummary& v);

}  // namespace corvabel::protocol::tables
