// The results of the catalogue and job operations of request documents, built
// from the rows of the catalogue reads. Pure: the reads themselves belong to
// the runner.

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "corvabel/dsql/catalog/sql.hpp"
#include "corvabel/dsql/wexl.hpp"
#include "engine_text.hpp"

namespace corvabel::dsql::wexl {

namespace value = core::wexl::value;
using protocol::dsql::DsqlRelationKind;
using protocol::dsql::DsqlTableSummary;

namespace wexl_catalog_detail {

// Parameter $1 is the schema name, matched exactly. The relkind letters in the WHERE clause are
// the same five that listed_kind maps. A letter added here without a case there makes
// parse_table_list fail the whole listing, not just the new row.
constexpr std::string_view kListTables =
    "SELECT n.nspname AS schema_name,\n"
    "       c.relname AS table_name,\n"
    "       c.relkind AS relkind,\n"
    "       c.reltuples AS reltuples,\n"
    "       pg_catalog.obj_description(c.oid, 'pg_class') AS comment\n"
    "FROM pg_catalog.pg_class c\n"
    "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace\n"
    "WHERE c.relkind IN ('r', 'v', 'm', 'p', 'f')\n"
    "  AND n.nspname = $1\n"
    "ORDER BY c.relname";

// The same query plus a LIKE pattern as $2, in which % and _ are wildcards and letter case counts.
// Column names must stay the same in both queries, because parse_table_list reads the rows of
// either one by name.
constexpr std::string_view kListTablesFiltered =
    "SELECT n.nspname AS schema_name,\n"
    "       c.relname AS table_name,\n"
    "       c.relkind AS relkind,\n"
    "       c.reltuples AS reltuples,\n"
    "       pg_catalog.obj_description(c.oid, 'pg_class') AS comment\n"
    "FROM pg_catalog.pg_class c\n"
    "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace\n"
    "WHERE c.relkind IN ('r', 'v', 'm', 'p', 'f')\n"
    "  AND n.nspname = $1\n"
    "  AND c.relname LIKE $2\n"
    "ORDER BY c.relname";

constexpr std::string_view kUnexpectedKind = "The DSQL catalog listed a relation of an unexpected kind.";

// Used for the columns a listing can't do without: relkind, schema_name and table_name. A missing
// comment or reltuples is no error and leaves the field of the summary empty.
DsqlError missing_column(std::string_view column) {
  return DsqlError::internal(fmt::format("The DSQL catalog query returned no {}.", column));
}

std::optional<DsqlRelationKind> listed_kind(std::string_view relkind) {
  // Rejects an empty text before relkind[0] is read, and a longer text whose first letter would
  // otherwise match.
  if (relkind.size() != 1) return std::nullopt;
  switch (relkind[0]) {
    case 'r':
      return DsqlRelationKind::table;
    case 'v':
      return DsqlRelationKind::view;
    case 'm':
      return DsqlRelationKind::materialized_view;
    case 'p':
      return DsqlRelationKind::partitioned_table;
    case 'f':
      return DsqlRelationKind::foreign_table;
    default:
      return std::nullopt;
  }
}

// The planner's estimate as a row count: nothing for a view, and nothing for
// a text that is no finite, non-negative number (-1 means never analysed).
std::optional<std::int64_t> listed_estimate(DsqlRelationKind kind, std::optional<std::string_view> reltuples) {
  if (kind == DsqlRelationKind::view || kind == DsqlRelationKind::materialized_view || !reltuples) return std::nullopt;
  const std::string_view text = engine_text::trim_white_space(*reltuples);
  double number = 0;
  // from_chars neither skips leading white space nor needs the whole text to match, hence the trim
  // before it and the comparison of end after it: "1e+06" gives 1000000, while "12abc" stops early
  // and is rejected. A number too large for a double is reported through ec.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // from_chars also accepts the texts "inf" and "nan", so parsing alone does not guarantee a
  // usable number.
  if (!std::isfinite(number) || number < 0) return std::nullopt;
  const double rounded = std::round(number);  // halves away from zero
  // 2^63 is the first double past the largest 64-bit integer.
  if (rounded >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  // Converting a double outside the integer's range is undefined behaviour, so this cast relies on
  // the checks above for both ends. An estimate of 2.5 becomes 3.
  return static_cast<std::int64_t>(rounded);
}

// Only an absent text becomes null; an empty one stays an empty string.
Value text_or_null(const std::optional<std::string>& text) { return text ? Value::string(*text) : Value::null(); }

Value text_list(const std::vector<std::string>& texts) {
  value::List list;
  list.reserve(texts.size());
  for (const auto& text : texts) list.push_back(Value::string(text));
  return Value::list(std::move(list));
}

// Gives the camel-case names used for a described table. For Other it returns the text held in
// kind itself, so the caller must copy the result while kind is still alive, as table_result does.
std::string_view relation_kind_text(const catalog::RelationKind& kind) {
  switch (kind.tag) {
    case catalog::RelationKindTag::Table:
      return "table";
    case catalog::RelationKindTag::View:
      return "view";
    case catalog::RelationKindTag::MaterializedView:
      return "materializedView";
    case catalog::RelationKindTag::PartitionedTable:
      return "partitionedTable";
    case catalog::RelationKindTag::ForeignTable:
      return "foreignTable";
    case catalog::RelationKindTag::Other:
      break;
  }
  return kind.other;
}

// SetDefault leaves the switch for the final return, which gives every path a result. A value
// outside the enumeration would therefore also read as SET DEFAULT.
std::string_view fk_action_text(catalog::ForeignKeyAction action) {
  switch (action) {
    case catalog::ForeignKeyAction::NoAction:
      return "NO ACTION";
    case catalog::ForeignKeyAction::Restrict:
      return "RESTRICT";
    case catalog::ForeignKeyAction::Cascade:
      return "CASCADE";
    case catalog::ForeignKeyAction::SetNull:
      return "SET NULL";
    case catalog::ForeignKeyAction::SetDefault:
      break;
  }
  return "SET DEFAULT";
}

// Optional texts that are absent become null, so each column carries the same set of keys.
// Identity is null for a column that has none, and any kind other than Always reads BY DEFAULT.
// The keys stand in alphabetical order, as in the other maps built here.
Value column_value(const catalog::ColumnDescription& column) {
  Value identity = Value::null();
  if (column.identity) {
    identity = Value::string(*column.identity == catalog::IdentityKind::Always ? "ALWAYS" : "BY DEFAULT");
  }
  return native_map({
      {"baseType", text_or_null(column.domain_base_type)},
      {"comment", text_or_null(column.comment)},
      {"default", text_or_null(column.default_value)},
      {"generated", text_or_null(column.generated)},
      {"identity", std::move(identity)},
      {"name", Value::string(column.name)},
      {"nullable", Value::boolean(column.nullable)},
      {"typeName", Value::string(column.data_type)},
  });
}

Value index_value(const catalog::IndexDescription& index) {
  // The order of the tests matters: is_valid wins whatever is_ready says, an index that is ready
  // but not valid is "invalid", and one that is neither is "building".
  const std::string_view state = index.is_valid ? "valid" : index.is_ready ? "invalid" : "building";
  return native_map({
      {"definition", Value::string(index.definition.value_or(std::string()))},
      {"isPrimary", Value::boolean(index.is_primary)},
      {"isUnique", Value::boolean(index.is_unique)},
      {"name", Value::string(index.name)},
      {"state", Value::string(std::string(state))},
  });
}

Value foreign_key_value(const catalog::ForeignKey& key) {
  return native_map({
      {"columns", text_list(key.columns)},
      {"name", Value::string(key.name)},
      {"onDelete", Value::string(std::string(fk_action_text(key.on_delete)))},
      {"onUpdate", Value::string(std::string(fk_action_text(key.on_update)))},
      {"referencedColumns", text_list(key.referenced_columns)},
      {"referencedSchema", Value::string(key.referenced_schema)},
      {"referencedTable", Value::string(key.referenced_table)},
  });
}

// Looks for the word anywhere in the text, ignoring ASCII case without using the locale. "REINDEX"
// matches at offset 2, the last position the loop tries, since 2 + 5 equals its length of 7.
bool contains_index_word(std::string_view text) {
  constexpr std::string_view kWord = "index";
  if (text.size() < kWord.size()) return false;
  for (std::size_t i = 0; i + kWord.size() <= text.size(); ++i) {
    bool same = true;
    for (std::size_t j = 0; j < kWord.size() && same; ++j) {
      char c = text[i + j];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == kWord[j];
    }
    if (same) return true;
  }
  return false;
}

bool all_digits(std::string_view text) {
  // Without this test an empty text would pass the loop and count as a number, and
  // index_validity_query would look up a blank oid instead of trying the name.
  if (text.empty()) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace wexl_catalog_detail

using namespace wexl_catalog_detail;

Value schemas_result(std::span<const catalog::CatalogSchema> schemas) {
  value::List list;
  list.reserve(schemas.size());
  for (const auto& schema : schemas) list.push_back(native_map({{"name", Value::string(schema.name)}}));
  return native_map({{"count", Value::integer(static_cast<std::int64_t>(schemas.size()))},
                     {"schemas", Value::list(std::move(list))}});
}

// The filtered query takes two parameters and the plain one takes one, so the caller must bind
// according to the same flag. The returned view refers to a constant and stays valid for the whole
// run.
std::string_view list_tables_sql(bool with_filter) noexcept { return with_filter ? kListTablesFiltered : kListTables; }

// Turns rows into summaries in the order they arrive. The first bad row ends the call with an
// error and discards the summaries built so far, so a caller never gets a partial list. No rows
// give an empty list, not an error.
std::expected<std::vector<DsqlTableSummary>, DsqlError> parse_table_list(std::span<const catalog::CatalogRow> rows) {
  std::vector<DsqlTableSummary> tables;
  tables.reserve(rows.size());
  for (const auto& row : rows) {
    const catalog::Fields fields(row, "tables");
    const auto relkind = fields.text("relkind");
    if (!relkind) return std::unexpected(missing_column("relkind"));
    // The kind is worked out here but judged only after the names have been read, so a row with
    // both a missing name and an unknown kind reports the missing column.
    const std::optional<DsqlRelationKind> kind = listed_kind(*relkind);
    const auto schema = fields.text("schema_name");
    if (!schema) return std::unexpected(missing_column("schema_name"));
    const auto name = fields.text("table_name");
    if (!name) return std::unexpected(missing_column("table_name"));
    if (!kind) return std::unexpected(DsqlError::internal(std::string(kUnexpectedKind)));
    const auto comment = fields.text("comment");
    tables.push_back(DsqlTableSummary{
        .schema = std::string(*schema),
        .name = std::string(*name),
        .kind = *kind,
        .estimated_rows = listed_estimate(*kind, fields.text("reltuples")),
        .comment = comment ? std::optional<std::string>(std::string(*comment)) : std::nullopt,
    });
  }
  return tables;
}

// The kind name is looked up by the enumerator's numeric value, so kDsqlRelationKindNames must
// keep the order of DsqlRelationKind.
Value tables_result(std::span<const DsqlTableSummary> tables) {
  value::List list;
  list.reserve(tables.size());
  for (const auto& table : tables) {
    list.push_back(native_map({
        {"comment", text_or_null(table.comment)},
        {"estimatedRows", table.estimated_rows ? Value::integer(*table.estimated_rows) : Value::null()},
        {"kind",
         Value::string(std::string(protocol::dsql::kDsqlRelationKindNames[static_cast<std::size_t>(table.kind)]))},
        {"name", Value::string(table.name)},
        {"schema", Value::string(table.schema)},
    }));
  }
  return native_map(
      {{"count", Value::integer(static_cast<std::int64_t>(tables.size()))}, {"tables", Value::list(std::move(list))}});
}

// Builds the three nested lists first and moves them into the map, leaving description untouched.
// A table without a primary key gets an empty list there rather than null, whereas a missing
// comment or estimate becomes null.
Value table_result(const catalog::TableDescription& description) {
  value::List columns;
  columns.reserve(description.columns.size());
  for (const auto& column : description.columns) columns.push_back(column_value(column));
  value::List indexes;
  indexes.reserve(description.indexes.size());
  for (const auto& index : description.indexes) indexes.push_back(index_value(index));
  value::List foreign_keys;
  foreign_keys.reserve(description.foreign_keys.size());
  for (const auto& key : description.foreign_keys) foreign_keys.push_back(foreign_key_value(key));
  Value table = native_map({
      {"columns", Value::list(std::move(columns))},
      {"comment", text_or_null(description.comment)},
      {"estimatedRows", description.estimated_rows ? Value::integer(*description.estimated_rows) : Value::null()},
      {"foreignKeys", Value::list(std::move(foreign_keys))},
      {"indexes", Value::list(std::move(indexes))},
      {"kind", Value::string(std::string(relation_kind_text(description.kind)))},
      {"name", Value::string(description.name)},
      {"primaryKey", description.primary_key ? text_list(description.primary_key->columns) : Value::list({})},
      {"schema", Value::string(description.schema)},
  });
  return native_map({{"table", std::move(table)}});
}

// Builds an error in the shape the database itself would give: 42P01 is PostgreSQL's code for an
// undefined table, and the message follows the server's wording. For "sales" and "orders" it
// reads: relation "sales.orders" does not exist.
DsqlError not_found(std::string_view schema, std::string_view table) {
  DbError record;
  record.code = "42P01";
  record.message = fmt::format("relation \"{}.{}\" does not exist", schema, table);
  return DsqlError::database(std::move(record));
}

// Fractions of a millisecond are cut off, not rounded, so 1.9 ms gives 1. A negative duration is
// reported as 0.
std::int64_t JobWaitResult::elapsed_ms() const noexcept {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return ms < 0 ? 0 : ms;
}

// A null indexValid means that no validity was recorded, which differs from false, an index known
// not to be valid.
Value JobWaitResult::to_value() const {
  return native_map({
      {"details", text_or_null(details)},
      {"elapsedMs", Value::integer(elapsed_ms())},
      {"indexValid", index_valid ? Value::boolean(*index_valid) : Value::null()},
      {"jobId", Value::string(job_id)},
      {"objectName", text_or_null(object_name)},
      {"state", Value::string(state)},
  });
}

// Meant for a job that did not succeed: any state other than "failed" is described as
// unrecognized, so the caller must rule out a successful end first.
std::string JobWaitResult::failure_message() const {
  if (state == "failed") {
    if (details) return fmt::format("The job {} failed: {}", job_id, *details);
    return fmt::format("The job {} failed.", job_id);
  }
  return fmt::format("The job {} ended in the unrecognized state {}.", job_id, engine_text::quoted(state));
}

// Picks the lookup that tells whether the index a job worked on is valid. It yields nothing when
// the job type is absent or lacks the word "index", or when neither a numeric oid nor a non-blank
// name is available.
std::optional<IndexValidityQuery> index_validity_query(const catalog::JobStatus& job) {
  if (!job.job_type || !contains_index_word(*job.job_type)) return std::nullopt;
  // The oid is tried first because it identifies one relation without needing a schema. An oid
  // that is blank or not all digits is no error; the search goes on with the name.
  if (job.object_id) {
    const std::string_view oid = engine_text::trim_white_space(*job.object_id);
    if (all_digits(oid)) {
      return IndexValidityQuery{catalog::sql::index_validity_by_oid, {Param{std::string(oid), ParamType::Unknown}}};
    }
  }
  if (!job.object_name) return std::nullopt;
  const std::string_view name = engine_text::trim_white_space(*job.object_name);
  if (name.empty()) return std::nullopt;
  const auto dot = name.find('.');
  // The name is split at its first dot: "sales.orders_idx" gives schema "sales" and relation
  // "orders_idx". A name without a dot, such as "orders_idx", is looked up in "public".
  const std::string_view schema = dot == std::string_view::npos ? std::string_view("public") : name.substr(0, dot);
  const std::string_view relation = dot == std::string_view::npos ? name : name.substr(dot + 1);
  return IndexValidityQuery{
      catalog::sql::index_validity_by_name,
      {Param{std::string(schema), ParamType::Unknown}, Param{std::string(relation), ParamType::Unknown}}};
}

}  // namespace corvabel::dsql::wexl
