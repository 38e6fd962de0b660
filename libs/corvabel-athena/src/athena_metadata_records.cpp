/*
 * Turns Athena catalogues, databases, tables and workgroups into the flat rows stored for them and
 * back, and derives the ids they are stored under. Columns, partition keys and parameters are the
 * only nested parts: they cross as JSON texts through one writer and one reader helper, so only
 * databases and tables can fail to convert. Going to a row copies the record, stamps it with the
 * discovery id and marks it not stale; coming back consumes the row and keeps its stale flag but
 * not the discovery id. Failures are returned as values, and the first one ends the conversion.
 */
#include "corvabel/athena/athena_metadata_records.hpp"

#include <fmt/format.h>

#include <platform/base/hash.hpp>
#include <platform/json/parser.hpp>
#include <platform/json/reader.hpp>
#include <platform/json/writer.hpp>

namespace corvabel::athena {

namespace json = platform::json;

// Takes over the message text alone; nothing else of the SQLite error can be read from this one
// later.
AthenaMetadataError::AthenaMetadataError(platform::sqlite::Error error)
    : kind_(Kind::database), cause_(error.message()) {}

// Used for both directions of the JSON columns, so a failed write and a failed read carry the same
// kind and differ only in their cause.
AthenaMetadataError AthenaMetadataError::json(std::string cause) {
  return AthenaMetadataError(Kind::json, std::move(cause));
}

// The kind picks the prefix: a cause of "invalid UTF-8 in a text" from the JSON helpers reads
// "JSON error: invalid UTF-8 in a text".
std::string AthenaMetadataError::message() const {
  return fmt::format("{} error: {}", kind_ == Kind::database ? "Database" : "JSON", cause_);
}

// ---- Stable ids ----------------------------------------------------------------

std::string stable_athena_id(std::string_view kind, std::initializer_list<std::string_view> parts) {
  // The kind is hashed as well as shown in the prefix, so equal parts under two kinds give
  // different digests too.
  std::string input(kind);
  for (std::string_view part : parts) {
    // A NUL before each part keeps the boundaries in the hash: {"ab", "c"} and {"a", "bc"} would
    // otherwise both feed "abc" after the kind and share an id. An empty part still adds its NUL
    // and so still counts.
    input.push_back('\0');
    input.append(part);
  }
  // SHA-1 gives 40 hex digits, so a catalogue id is the 15 characters of "athena-catalog-" plus
  // 40, 55 in all. The id depends on nothing but the arguments, which lets a later discovery
  // arrive at the same id; changing the separator, the order of parts or the kind text would cut
  // stored rows off from their records.
  return fmt::format("athena-{}-{}", kind, platform::base::sha1_hex(input));
}

// The account and region are part of the hash, so catalogues of the same name in two accounts or
// regions get separate ids.
std::string athena_catalog_id(std::string_view profile, std::string_view account_id, std::string_view region,
                              std::string_view catalog_name) {
  return stable_athena_id("catalog", {profile, account_id, region, catalog_name});
}

// Hashes the catalogue's name and scope rather than its id, so it can be computed without deriving
// the catalogue id first.
std::string athena_database_id(std::string_view profile, std::string_view account_id, std::string_view region,
                               std::string_view catalog_name, std::string_view database_name) {
  return stable_athena_id("database", {profile, account_id, region, catalog_name, database_name});
}

// Takes the full path of names down to the table; the same table name in two databases gives two
// ids. Swapping two of these string arguments still compiles but yields another id.
std::string athena_table_id(std::string_view profile, std::string_view account_id, std::string_view region,
                            std::string_view catalog_name, std::string_view database_name,
                            std::string_view table_name) {
  return stable_athena_id("table", {profile, account_id, region, catalog_name, database_name, table_name});
}

// Unlike the other three ids this one is not hashed: the parts stay readable, joined by slashes,
// as in "dev/123/eu-west-1/primary".
std::string athena_workgroup_id(std::string_view profile, std::string_view account_id, std::string_view region,
                                std::string_view workgroup_name) {
  return fmt::format("{}/{}/{}/{}", profile, account_id, region, workgroup_name);
}

// ---- JSON columns ---------------------------------------------------------------

namespace {

// Text that is not UTF-8 has no JSON form; writing it replaced would store
// something other than what discovery saw, so the write is refused.
template <class T>
std::expected<std::string, AthenaMetadataError> athena_compact_json(const T& value) {
  std::string out;
  json::Writer writer(out);
  writer.write(value);
  // The writer reports a replacement only once it has met the bad text, so this has to come after
  // the write; the altered output is then dropped with the function.
  if (writer.replaced_invalid_utf8()) return std::unexpected(AthenaMetadataError::json("invalid UTF-8 in a text"));
  return out;
}

// Works in two stages: text to a JSON value, then value to T. Malformed JSON fails in the first,
// well-formed JSON of the wrong shape in the second, and both end as a JSON error.
template <class T>
std::expected<T, AthenaMetadataError> athena_read_json_column(std::string_view text) {
  // Every member is kept, so a record field given twice is refused rather than
  // silently resolved; a parameter map keeps the later value itself.
  auto value = json::parse(text, {.duplicate_keys = json::ParseOptions::DuplicateKeys::keep});
  if (!value) return std::unexpected(AthenaMetadataError::json(value.error().to_string()));
  auto read = json::read<T>(*value);
  if (!read) {
    // The reader saw only the parsed value, not the text, so the error is taken out as a mutable
    // copy and given the text before it is rendered.
    json::Error error = std::move(read.error());
    error.locate(text);
    return std::unexpected(AthenaMetadataError::json(error.to_string()));
  }
  // The explicit move is needed: returning the dereferenced result would otherwise copy the whole
  // list or map.
  return std::move(*read);
}

}  // namespace

// Serves a table's ordinary columns and its partition keys alike, so both are stored in one
// format.
std::expected<std::string, AthenaMetadataError> columns_json_text(const std::vector<AthenaColumn>& columns) {
  return athena_compact_json(columns);
}

// The outer layer says whether writing worked, the inner one whether there was anything to write.
// Parameters that are present but empty still produce a text, so absent and empty remain distinct
// in the row.
std::expected<std::optional<std::string>, AthenaMetadataError> json_string(
    const std::optional<AthenaParameters>& parameters) {
  // This is a success holding no text, which the row keeps as an absent value; it must not be
  // confused with the error return below.
  if (!parameters) return std::optional<std::string>();
  auto text = athena_compact_json(*parameters);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

// Counterpart of `columns_json_text`; a change to the form of a column has to keep texts already
// stored readable here.
std::expected<std::vector<AthenaColumn>, AthenaMetadataError> read_columns_json(std::string_view text) {
  return athena_read_json_column<std::vector<AthenaColumn>>(text);
}

std::expected<AthenaParameters, AthenaMetadataError> read_parameters_json(std::string_view text) {
  return athena_read_json_column<AthenaParameters>(text);
}

// ---- Record to row --------------------------------------------------------------

AthenaCatalogRow catalog_row(const AthenaCatalog& r, std::string_view discovery_id) {
  // The record's own stale flag is ignored: being written under a discovery id counts as being
  // seen, so the row starts as not stale.
  return AthenaCatalogRow{
      .id = r.id,
      .profile = r.profile,
      .account_id = r.account_id,
      .region = r.region,
      .name = r.name,
      .catalog_type = r.type,
      .connection_type = r.connection_type,
      .status = r.status,
      .error = r.error,
      .discovered_at = r.discovered_at,
      .last_seen_discovery_id = std::string(discovery_id),
      .is_stale = false,
  };
}

std::expected<AthenaDatabaseRow, AthenaMetadataError> database_row(const AthenaDatabase& r,
                                                                   std::string_view discovery_id) {
  auto parameters = json_string(r.parameters);
  // Has to be checked before the row is built, because the dereference further down is valid only
  // on success.
  if (!parameters) return std::unexpected(std::move(parameters.error()));
  return AthenaDatabaseRow{
      .id = r.id,
      .catalog_id = r.catalog_id,
      .profile = r.profile,
      .account_id = r.account_id,
      .region = r.region,
      .catalog_name = r.catalog_name,
      .name = r.name,
      .description = r.description,
      .parameters_json = std::move(*parameters),
      .discovered_at = r.discovered_at,
      .last_seen_discovery_id = std::string(discovery_id),
      .is_stale = false,
  };
}

// Converts the three JSON parts before building anything, in the order columns, partition keys,
// parameters. If several are bad, only the first is reported, and no partly filled row gets out.
std::expected<AthenaTableRow, AthenaMetadataError> table_row(const AthenaTable& r, std::string_view discovery_id) {
  auto columns = columns_json_text(r.columns);
  if (!columns) return std::unexpected(std::move(columns.error()));
  auto partition_keys = columns_json_text(r.partition_keys);
  if (!partition_keys) return std::unexpected(std::move(partition_keys.error()));
  auto parameters = json_string(r.parameters);
  if (!parameters) return std::unexpected(std::move(parameters.error()));
  return AthenaTableRow{
      .id = r.id,
      .database_id = r.database_id,
      .profile = r.profile,
      .account_id = r.account_id,
      .region = r.region,
      .catalog_name = r.catalog_name,
      .database_name = r.database_name,
      .name = r.name,
      .table_type = r.table_type,
      .columns_json = std::move(*columns),
      .partition_keys_json = std::move(*partition_keys),
      .parameters_json = std::move(*parameters),
      .created_at = r.created_at,
      .updated_at = r.updated_at,
      .discovered_at = r.discovered_at,
      .last_seen_discovery_id = std::string(discovery_id),
      .is_stale = false,
  };
}

AthenaWorkgroupRow workgroup_row(const AthenaWorkgroup& r, std::string_view discovery_id) {
  // Every field is a plain copy with no JSON part, so this cannot fail and returns the row
  // directly.
  return AthenaWorkgroupRow{
      .id = r.id,
      .profile = r.profile,
      .account_id = r.account_id,
      .region = r.region,
      .name = r.name,
      .state = r.state,
      .description = r.description,
      .selected_engine_version = r.selected_engine_version,
      .effective_engine_version = r.effective_engine_version,
      .output_location_redacted = r.output_location_redacted,
      .has_output_location = r.has_output_location,
      .enforce_workgroup_configuration = r.enforce_workgroup_configuration,
      .managed_query_results_enabled = r.managed_query_results_enabled,
      .encryption_option = r.encryption_option,
      .is_spark = r.is_spark,
      .is_query_ready = r.is_query_ready,
      .discovered_at = r.discovered_at,
      .last_seen_discovery_id = std::string(discovery_id),
      .is_stale = false,
  };
}

// ---- Row to record --------------------------------------------------------------

AthenaCatalog catalog_from_row(AthenaCatalogRow row) {
  // The row is taken by value so its strings can be moved out; a caller that still needs the row
  // passes a copy. The discovery id it was last seen under has no place in the record and is
  // dropped here.
  return AthenaCatalog{
      .id = std::move(row.id),
      .profile = std::move(row.profile),
      .account_id = std::move(row.account_id),
      .region = std::move(row.region),
      .name = std::move(row.name),
      .type = std::move(row.catalog_type),
      .connection_type = std::move(row.connection_type),
      .status = std::move(row.status),
      .error = std::move(row.error),
      .discovered_at = std::move(row.discovered_at),
      .is_stale = row.is_stale,
  };
}

std::expected<AthenaDatabase, AthenaMetadataError> database_from_row(AthenaDatabaseRow row) {
  std::optional<AthenaParameters> parameters;
  // An absent column gives absent parameters without parsing. A present one is always parsed, so
  // an empty text is a JSON error and not a way to say "none".
  if (row.parameters_json) {
    auto read = read_parameters_json(*row.parameters_json);
    if (!read) return std::unexpected(std::move(read.error()));
    parameters = std::move(*read);
  }
  return AthenaDatabase{
      .id = std::move(row.id),
      .catalog_id = std::move(row.catalog_id),
      .profile = std::move(row.profile),
      .account_id = std::move(row.account_id),
      .region = std::move(row.region),
      .catalog_name = std::move(row.catalog_name),
      .name = std::move(row.name),
      .description = std::move(row.description),
      .parameters = std::move(parameters),
      .discovered_at = std::move(row.discovered_at),
      .is_stale = row.is_stale,
  };
}

std::expected<AthenaTable, AthenaMetadataError> table_from_row(AthenaTableRow row) {
  // Columns and partition keys are not optional in the row, so both are parsed every time; a table
  // without partition keys still needs a valid JSON text there.
  auto columns = read_columns_json(row.columns_json);
  if (!columns) return std::unexpected(std::move(columns.error()));
  auto partition_keys = read_columns_json(row.partition_keys_json);
  if (!partition_keys) return std::unexpected(std::move(partition_keys.error()));
  // Stays absent unless the row has a text, mirroring what `json_string` stored.
  std::optional<AthenaParameters> parameters;
  if (row.parameters_json) {
    auto read = read_parameters_json(*row.parameters_json);
    if (!read) return std::unexpected(std::move(read.error()));
    parameters = std::move(*read);
  }
  return AthenaTable{
      .id = std::move(row.id),
      .database_id = std::move(row.database_id),
      .profile = std::move(row.profile),
      .account_id = std::move(row.account_id),
      .region = std::move(row.region),
      .catalog_name = std::move(row.catalog_name),
      .database_name = std::move(row.database_name),
      .name = std::move(row.name),
      .table_type = std::move(row.table_type),
      .columns = std::move(*columns),
      .partition_keys = std::move(*partition_keys),
      .parameters = std::move(parameters),
      .created_at = std::move(row.created_at),
      .updated_at = std::move(row.updated_at),
      .discovered_at = std::move(row.discovered_at),
      .is_stale = row.is_stale,
  };
}

AthenaWorkgroup workgroup_from_row(AthenaWorkgroupRow row) {
  // The flags are carried over as stored, not worked out again from the state or engine versions.
  return AthenaWorkgroup{
      .id = std::move(row.id),
      .profile = std::move(row.profile),
      .account_id = std::move(row.account_id),
      .region = std::move(row.region),
      .name = std::move(row.name),
      .state = std::move(row.state),
      .description = std::move(row.description),
      .selected_engine_version = std::move(row.selected_engine_version),
      .effective_engine_version = std::move(row.effective_engine_version),
      .output_location_redacted = std::move(row.output_location_redacted),
      .has_output_location = row.has_output_location,
      .enforce_workgroup_configuration = row.enforce_workgroup_configuration,
      .managed_query_results_enabled = row.managed_query_results_enabled,
      .encryption_option = std::move(row.encryption_option),
      .is_spark = row.is_spark,
      .is_query_ready = row.is_query_ready,
      .discovered_at = std::move(row.discovered_at),
      .is_stale = row.is_stale,
  };
}

}  // namespace corvabel::athena
