/*
 * Defines the records in which a connection's schemas and relations travel as JSON, in both
 * directions. A catalogue holds two flat lists: a relation carries its schema as text instead of
 * sitting inside it.
 */
#pragma once

// The catalogue of a DSQL connection: its user schemas and their relations.

#include <array>
#include <cstdint>
#include <optional>
#include <platform/json/reader.hpp>
#include <platform/json/writer.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace corvabel::protocol::dsql {

// The kind of a relation, from PostgreSQL's relkind r, v, m, p and f.
enum class DsqlRelationKind : std::uint8_t { table, view, materialized_view, partitioned_table, foreign_table };
// Same order as the enumerators, so a kind's value is the position of its text: materialized_view
// is 2, and entry 2 is "materializedView". A new kind needs its text at the same position and a
// larger array size.
inline constexpr std::array<std::string_view, 5> kDsqlRelationKindNames{"table", "view", "materializedView",
                                                                        "partitionedTable", "foreignTable"};

struct DsqlSchema {
  std::string name{};
  friend bool operator==(const DsqlSchema&, const DsqlSchema&) = default;
};

struct DsqlTableSummary {
  std::string schema{};
  std::string name{};
  DsqlRelationKind kind = DsqlRelationKind::table;
  // Absent is distinct from 0: no estimate does not mean an empty table.
  std::optional<std::int64_t> estimated_rows{};
  std::optional<std::string> comment{};
  friend bool operator==(const DsqlTableSummary&, const DsqlTableSummary&) = default;
};

struct DsqlCatalog {
  std::string connection_id{};
  std::vector<DsqlSchema> schemas{};
  std::vector<DsqlTableSummary> tables{};
  std::string loaded_at{};
  bool is_stale = false;
  // Compares the load time, the stale flag and the order of both lists too, so two loads of the
  // same relations can be unequal.
  friend bool operator==(const DsqlCatalog&, const DsqlCatalog&) = default;
};

void to_json(platform::json::Writer& w, DsqlRelationKind v);
platform::json::ReadResult from_json(const platform::json::Value& v, DsqlRelationKind& out);
void to_json(platform::json::Writer& w, const DsqlSchema& v);
platform::json::ReadResult from_json(const platform::json::Value& v, DsqlSchema& out);
void to_json(platform::json::Writer& w, const DsqlTableSummary& v);
platform::json::ReadResult from_json(const platform::json::Value& v, DsqlTableSummary& out);
void to_json(platform::json::Writer& w, const DsqlCatalog& v);
platform::json::ReadResult from_json(const platform::json::Value& v, DsqlCatalog& out);

}  // namespace corvabel::protocol::dsql
