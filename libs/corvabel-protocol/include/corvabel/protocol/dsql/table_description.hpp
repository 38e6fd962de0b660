/*
 * Plain value types that carry a relation's columns, keys, indexes, DDL and editability verdict as
 * JSON in both directions. The small structs nest in DsqlTableDescription, which
 * DsqlStoredTableDescription wraps with a load time. Each type has its own to_json and from_json,
 * so a new field needs both of its type's functions changed as well as the struct. Equality is
 * memberwise throughout, and lists compare in order, so the same columns in another order make two
 * descriptions unequal.
 */
#pragma once

// The description of one DSQL table or view, and the copy the store keeps.

#include <array>
#include <cstdint>
#include <optional>
#include <platform/json/reader.hpp>
#include <platform/json/writer.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "corvabel/protocol/dsql/catalog.hpp"

namespace corvabel::protocol::dsql {

enum class DsqlIndexState : std::uint8_t { valid, invalid, building };
// Texts stand at their enumerator's value: building is 2 and "building" is element 2. A state
// added or moved in the enum needs the same change here, and the array size with it.
inline constexpr std::array<std::string_view, 3> kDsqlIndexStateNames{"valid", "invalid", "building"};

struct DsqlColumnDescription {
  std::string name{};
  std::string type_name{};
  std::optional<std::string> base_type{};
  bool nullable = true;
  std::optional<std::string> default_value{};
  std::optional<std::string> identity{};
  std::optional<std::string> generated{};
  std::optional<std::string> comment{};
  friend bool operator==(const DsqlColumnDescription&, const DsqlColumnDescription&) = default;
};

struct DsqlIndexDescription {
  std::string name{};
  std::string definition{};
  bool is_unique = false;
  bool is_primary = false;
  DsqlIndexState state = DsqlIndexState::valid;
  friend bool operator==(const DsqlIndexDescription&, const DsqlIndexDescription&) = default;
};

struct DsqlForeignKeyDescription {
  std::string name{};
  std::vector<std::string> columns{};
  std::string referenced_schema{};
  std::string referenced_table{};
  std::vector<std::string> referenced_columns{};
  // "NO ACTION", "RESTRICT", "CASCADE", "SET NULL" or "SET DEFAULT".
  std::optional<std::string> on_delete{};
  std::optional<std::string> on_update{};
  friend bool operator==(const DsqlForeignKeyDescription&, const DsqlForeignKeyDescription&) = default;
};

// The default refuses editing and gives no reason, so a value nobody filled in never reads as
// editable. The table editor's page answer carries this same type.
struct DsqlEditability {
  bool editable = false;
  std::optional<std::string> reason{};
  std::vector<std::string> key_columns{};
  friend bool operator==(const DsqlEditability&, const DsqlEditability&) = default;
};

struct DsqlTableDescription {
  std::string schema{};
  std::string name{};
  DsqlRelationKind kind = DsqlRelationKind::table;
  std::vector<DsqlColumnDescription> columns{};
  // Held apart from the is_primary flag in `indexes` and from the editability's key_columns;
  // nothing in the struct derives one from another, so whoever fills it sets each.
  std::vector<std::string> primary_key{};
  std::vector<DsqlIndexDescription> indexes{};
  std::vector<DsqlForeignKeyDescription> foreign_keys{};
  // Absent means no estimate, which equality keeps distinct from an estimate of 0.
  std::optional<std::int64_t> estimated_rows{};
  std::optional<std::string> comment{};
  std::string ddl{};
  DsqlEditability editability{};
  friend bool operator==(const DsqlTableDescription&, const DsqlTableDescription&) = default;
};

// A kept description and when it was read from the cluster.
struct DsqlStoredTableDescription {
  DsqlTableDescription description{};
  std::string loaded_at{};
  // Compares loaded_at too, so two reads of an unchanged table at different times are unequal;
  // compare `description` alone to detect a schema change.
  friend bool operator==(const DsqlStoredTableDescription&, const DsqlStoredTableDescription&) = default;
};

void to_json(platform::json::Writer& w, DsqlIndexState v);
platform::json::ReadResult from_json(const platform::json::Value& v, DsqlIndexState& out);
void to_json(platform::json::Writer& w, const DsqlColumnDescription& v);
platform::json::ReadResult from_json(const platform::json::Value& v, DsqlColumnDescription& out);
void to_json(platform::json::Writer& w, const DsqlIndexDescription& v);
platform::json::ReadResult from_json(const platform::json::Value& v, DsqlIndexDescription& out);
void to_json(platform::json::Writer& w, const DsqlForeignKeyDescription& v);
platform::json::ReadResult from_json(const platform::json::Value& v, DsqlForeignKeyDescription& out);
void to_json(platform::json::Writer& w, const DsqlEditability& v);
platform::json::ReadResult from_json(const platform::json::Value& v, DsqlEditability& out);
void to_json(platform::json::Writer& w, const DsqlTableDescription& v);
platform::json::ReadResult from_json(const platform::json::Value& v, DsqlTableDescription& out);
void to_json(platform::json::Writer& w, const DsqlStoredTableDescription& v);
platform::json::ReadResult from_json(const platform::json::Value& v, DsqlStoredTableDescription& out);

}  // namespace corvabel::protocol::dsql
