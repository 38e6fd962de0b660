#pragma once

// What the Athena metadata store keeps: the stable ids of catalogues,
// databases, tables and workgroups, one row record per store table, the
// conversions between rows and the records the rest of the system exchanges,
// and the store's error. Everything here is pure: no database, network or clock.

#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <corvabel/protocol/app_state.hpp>
#include <platform/json/error.hpp>
#include <platform/sqlite/error.hpp>

namespace corvabel::athena {

using protocol::app::AthenaCatalog;
using protocol::app::AthenaColumn;
using protocol::app::AthenaDatabase;
using protocol::app::AthenaTable;
using protocol::app::AthenaWorkgroup;
using protocol::app::StringMap;

// Parameters of a database or table: an object of texts.
using AthenaParameters = StringMap<std::string>;

// A failure of the store (prepare, bind, step, a row that does not fit its
// record, begin, commit, rollback) or of a JSON column that does not write or
// read back. message() is "Database error: {}" or "JSON error: {}".
class AthenaMetadataError {
 public:
  enum class Kind { database, json };

  // The store's failure; also what with_transaction builds from a failed
  // BEGIN, COMMIT or ROLLBACK.
  explicit AthenaMetadataError(platform::sqlite::Error error);
  // `cause` is the JSON library's text, with its position where it has one.
  static AthenaMetadataError json(std::string cause);

  Kind kind() const noexcept { return kind_; }
  // The carried error's own text.
  const std::string& cause() const noexcept { return cause_; }
  std::string message() const;

  friend bool operator==(const AthenaMetadataError&, const AthenaMetadataError&) = default;

 private:
  AthenaMetadataError(Kind kind, std::string cause) : kind_(kind), cause_(std::move(cause)) {}
  Kind kind_;
  std::string cause_;
};

// ---- Stable ids ----------------------------------------------------------------

// "athena-{kind}-{40 hex digits}": SHA-1 of the kind, then for each part a zero
// byte and the part; no trimming, no case folding.
std::string stable_athena_id(std::string_view kind, std::initializer_list<std::string_view> parts);
std::string athena_catalog_id(std::string_view profile, std::string_view account_id, std::string_view region,
                              std::string_view catalog_name);
std::string athena_database_id(std::string_view profile, std::string_view account_id, std::string_view region,
                               std::string_view catalog_name, std::string_view database_name);
std::string athena_table_id(std::string_view profile, std::string_view account_id, std::string_view region,
                            std::string_view catalog_name, std::string_view database_name, std::string_view table_name);
// "{profile}/{account}/{region}/{name}", no digest and no escaping.
std::string athena_workgroup_id(std::string_view profile, std::string_view account_id, std::string_view region,
                                std::string_view workgroup_name);

// ---- Rows: one field per column, in table order ---------------------------------

struct AthenaCatalogRow {
  std::string id;
  std::string profile;
  std::string account_id;
  std::string region;
  std::string name;
  std::optional<std::string> catalog_type;
  std::optional<std::string> connection_type;
  std::optional<std::string> status;
  std::optional<std::string> error;
  std::string discovered_at;
  std::string last_seen_discovery_id;
  bool is_stale = false;
  friend bool operator==(const AthenaCatalogRow&, const AthenaCatalogRow&) = default;
};

struct AthenaDatabaseRow {
  std::string id;
  std::string catalog_id;
  std::string profile;
  std::string account_id;
  std::string region;
  std::string catalog_name;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> parameters_json;
  std::string discovered_at;
  std::string last_seen_discovery_id;
  bool is_stale = false;
  friend bool operator==(const AthenaDatabaseRow&, const AthenaDatabaseRow&) = default;
};

struct AthenaTableRow {
  std::string id;
  std::string database_id;
  std::string profile;
  std::string account_id;
  std::string region;
  std::string catalog_name;
  std::string database_name;
  std::string name;
  std::optional<std::string> table_type;
  std::string columns_json;
  std::string partition_keys_json;
  std::optional<std::string> parameters_json;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  std::string discovered_at;
  std::string last_seen_discovery_id;
  bool is_stale = false;
  friend bool operator==(const AthenaTableRow&, const AthenaTableRow&) = default;
};

struct AthenaWorkgroupRow {
  std::string id;
  std::string profile;
  std::string account_id;
  std::string region;
  std::string name;
  std::optional<std::string> state;
  std::optional<std::string> description;
  std::optional<std::string> selected_engine_version;
  std::optional<std::string> effective_engine_version;
  std::optional<std::string> output_location_redacted;
  bool has_output_location = false;
  bool enforce_workgroup_configuration = false;
  bool managed_query_results_enabled = false;
  std::optional<std::string> encryption_option;
  bool is_spark = false;
  bool is_query_ready = false;
  std::string discovered_at;
  std::string last_seen_discovery_id;
  bool is_stale = false;
  friend bool operator==(const AthenaWorkgroupRow&, const AthenaWorkgroupRow&) = default;
};

// ---- JSON columns ---------------------------------------------------------------

// Compact JSON of a column list: [{"name":…,"type":…,"comment":…|null},…].
// Fails only for text that is not UTF-8.
std::expected<std::string, AthenaMetadataError> columns_json_text(const std::vector<AthenaColumn>& columns);
// Compact JSON object of the map, or none for no map.
std::expected<std::optional<std::string>, AthenaMetadataError> json_string(
    const std::optional<AthenaParameters>& parameters);
// Exactly one array of column objects ({"name","type"} strings, "comment"
// absent, null or a string, other members skipped, a member given twice
// refused) or of [name, type, comment] arrays.
std::expected<std::vector<AthenaColumn>, AthenaMetadataError> read_columns_json(std::string_view text);
// Exactly one object of string values; a repeated name keeps its later value.
std::expected<AthenaParameters, AthenaMetadataError> read_parameters_json(std::string_view text);

// ---- Record to row (the record's isStale is not used; rows are written active) ----

AthenaCatalogRow catalog_row(const AthenaCatalog& record, std::string_view discovery_id);
std::expected<AthenaDatabaseRow, AthenaMetadataError> database_row(const AthenaDatabase& record,
                                                                   std::string_view discovery_id);
std::expected<AthenaTableRow, AthenaMetadataError> table_row(const AthenaTable& record, std::string_view discovery_id);
AthenaWorkgroupRow workgroup_row(const AthenaWorkgroup& record, std::string_view discovery_id);

// ---- Row to record (last_seen_discovery_id is dropped) --------------------------

AthenaCatalog catalog_from_row(AthenaCatalogRow row);
std::expected<AthenaDatabase, AthenaMetadataError> database_from_row(AthenaDatabaseRow row);
std::expected<AthenaTable, AthenaMetadataError> table_from_row(AthenaTableRow row);
AthenaWorkgroup workgroup_from_row(AthenaWorkgroupRow row);

}  // namespace corvabel::athena
