#pragma once

// The catalogue records of a DSQL cluster and the parsers that build them
// from the rows of the catalogue queries (catalog/sql.hpp). Pure: no I/O.
// Every parse failure is an Internal DsqlError "Unexpected DSQL catalog
// result ({label}): column {column} {reason}"; a parser stops at the first
// failing row and returns nothing else.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvabel/dsql/decode/domain_map.hpp"
#include "corvabel/dsql/errors.hpp"

namespace corvabel::dsql::catalog {

// One cell: the column name as the server labels it, and the text value
// (absent for SQL NULL).
using CatalogCell = std::pair<std::string, std::optional<std::string>>;
using CatalogRow = std::vector<CatalogCell>;
using CatalogRows = std::vector<CatalogRow>;

// A borrowed view of one row with the label that names its query in errors.
// Columns are found by exact name; the first cell of a name wins.
class Fields {
 public:
  Fields(const CatalogRow& row, std::string_view label) noexcept : row_(&row), label_(label) {}

  [[nodiscard]] std::optional<std::string_view> text(std::string_view column) const;
  [[nodiscard]] std::expected<std::string_view, DsqlError> required(std::string_view column) const;
  // "t"/"true" and "f"/"false" exactly; anything else is "is not a boolean".
  [[nodiscard]] std::expected<std::optional<bool>, DsqlError> optional_flag(std::string_view column) const;
  // Trimmed decimal with at most one leading "+".
  [[nodiscard]] std::expected<std::uint32_t, DsqlError> required_u32(std::string_view column) const;
  // Trimmed decimal with one optional sign; absent for a missing or NULL column.
  [[nodiscard]] std::expected<std::optional<std::int32_t>, DsqlError> optional_i32(std::string_view column) const;

  // The error of this row's query for `column` and `reason`.
  [[nodiscard]] DsqlError error(std::string_view column, std::string_view reason) const;
  [[nodiscard]] std::string_view label() const noexcept { return label_; }

 private:
  const std::optional<std::string>* find(std::string_view column) const;

  const CatalogRow* row_;
  std::string_view label_;
};

enum class RelationKindTag : std::uint8_t { Table, View, MaterializedView, PartitionedTable, ForeignTable, Other };

struct RelationKind {
  RelationKindTag tag = RelationKindTag::Table;
  std::string other;  // the relkind as received, for Other

  // "r", "v", "m", "p", "f"; anything else is Other with the text.
  static RelationKind from_relkind(std::string_view relkind);
  friend bool operator==(const RelationKind&, const RelationKind&) = default;
};

struct TableSummary {
  std::string schema;
  std::string name;
  RelationKind kind;
  std::optional<std::int64_t> estimated_rows;
  friend bool operator==(const TableSummary&, const TableSummary&) = default;
};

struct CatalogSchema {
  std::string name;
  friend bool operator==(const CatalogSchema&, const CatalogSchema&) = default;
};

enum class JobStateTag : std::uint8_t { Submitted, Processing, Completed, Failed, Other };

struct JobState {
  JobStateTag tag = JobStateTag::Other;
  std::string other;  // the status as received, for Other

  // Trimmed, ASCII lower-cased; never fails.
  static JobState parse(std::string_view status);
  friend bool operator==(const JobState&, const JobState&) = default;
};

struct JobStatus {
  std::string job_id;
  JobState state;
  std::optional<std::string> job_type, object_name, object_id, class_id, details, start_time, update_time;
  // Every other column of the row, by name.
  std::map<std::string, std::optional<std::string>> extra;
  friend bool operator==(const JobStatus&, const JobStatus&) = default;
};

enum class JobOutcomeTag : std::uint8_t { Pending, Completed, Failed, Unknown, NotFound };

struct JobOutcome {
  JobOutcomeTag tag = JobOutcomeTag::NotFound;
  JobStateTag pending_state = JobStateTag::Submitted;  // for Pending
  std::optional<std::string> details;                  // for Failed
  std::string unknown;                                 // for Unknown
  friend bool operator==(const JobOutcome&, const JobOutcome&) = default;
};

struct IndexValidity {
  bool is_valid = false;
  bool is_ready = false;
  friend bool operator==(const IndexValidity&, const IndexValidity&) = default;
};

enum class IdentityKind : std::uint8_t { Always, ByDefault };

struct IdentityOptions {
  std::optional<std::string> start, increment, min_value, max_value, cache;
  bool cycle = false;
  friend bool operator==(const IdentityOptions&, const IdentityOptions&) = default;
};

struct ColumnDescription {
  std::string name;
  std::int32_t position = 0;
  std::string data_type;
  std::uint32_t type_oid = 0;
  std::int32_t type_modifier = -1;
  std::optional<std::string> domain_base_type;
  bool nullable = true;
  std::optional<std::string> default_value;
  std::optional<std::string> generated;
  std::optional<IdentityKind> identity;
  std::optional<IdentityOptions> identity_options;
  std::optional<std::string> comment;
  friend bool operator==(const ColumnDescription&, const ColumnDescription&) = default;
};

struct KeyConstraint {
  std::string name;
  std::vector<std::string> columns;
  std::optional<std::string> definition;
  friend bool operator==(const KeyConstraint&, const KeyConstraint&) = default;
};

struct CheckConstraint {
  std::string name;
  std::optional<std::string> definition;
  friend bool operator==(const CheckConstraint&, const CheckConstraint&) = default;
};

enum class ForeignKeyAction : std::uint8_t { NoAction, Restrict, Cascade, SetNull, SetDefault };

// "a", "r", "c", "n", "d"; nothing for any other text.
[[nodiscard]] std::optional<ForeignKeyAction> foreign_key_action_from_code(std::string_view code);

struct ForeignKey {
  std::string name;
  std::vector<std::string> columns;
  std::string referenced_schema;
  std::string referenced_table;
  std::vector<std::string> referenced_columns;
  ForeignKeyAction on_update = ForeignKeyAction::NoAction;
  ForeignKeyAction on_delete = ForeignKeyAction::NoAction;
  bool match_full = false;
  bool deferrable = false;
  bool deferred = false;
  std::optional<std::string> definition;
  friend bool operator==(const ForeignKey&, const ForeignKey&) = default;
};

struct IndexDescription {
  std::string name;
  std::optional<std::string> definition;
  std::optional<std::string> method;
  std::optional<std::string> constraint_name;
  bool is_unique = false;
  bool is_primary = false;
  bool is_valid = false;
  bool is_ready = false;
  friend bool operator==(const IndexDescription&, const IndexDescription&) = default;
};

struct TableDescription {
  std::string schema;
  std::string name;
  RelationKind kind;
  std::optional<std::int64_t> estimated_rows;
  std::optional<std::string> comment;
  std::optional<std::string> view_definition;
  std::vector<ColumnDescription> columns;
  std::optional<KeyConstraint> primary_key;
  std::vector<KeyConstraint> unique_constraints;
  std::vector<CheckConstraint> check_constraints;
  std::vector<ForeignKey> foreign_keys;
  std::vector<IndexDescription> indexes;
  friend bool operator==(const TableDescription&, const TableDescription&) = default;
};

// The rows of the six description queries; no identity rows when that query
// could not be run.
struct DescribeRows {
  CatalogRows relation;
  CatalogRows columns;
  CatalogRows constraints;
  CatalogRows constraint_columns;
  CatalogRows indexes;
  std::optional<CatalogRows> identity_sequences;
};

[[nodiscard]] std::expected<std::vector<CatalogSchema>, DsqlError> parse_schemas(std::span<const CatalogRow> rows);
[[nodiscard]] std::expected<std::vector<TableSummary>, DsqlError> parse_tables(std::span<const CatalogRow> rows);
// The estimate of "reltuples": none for views, NULL, NaN, infinities and
// negatives; otherwise rounded half away from zero, saturating.
[[nodiscard]] std::expected<std::optional<std::int64_t>, DsqlError> row_estimate(const Fields& fields,
                                                                                 const RelationKind& kind);
[[nodiscard]] std::expected<std::vector<decode::DomainInfo>, DsqlError> parse_domains(std::span<const CatalogRow> rows);
[[nodiscard]] std::expected<std::vector<JobStatus>, DsqlError> parse_jobs(std::span<const CatalogRow> rows);
[[nodiscard]] JobOutcome job_outcome(const std::optional<JobStatus>& job);
// Reads the first row only; nothing when there is none.
[[nodiscard]] std::expected<std::optional<IndexValidity>, DsqlError> parse_index_validity(
    std::span<const CatalogRow> rows);
// Nothing when there is no relation row.
[[nodiscard]] std::expected<std::optional<TableDescription>, DsqlError> parse_table_description(
    const DescribeRows& rows);
[[nodiscard]] std::expected<ColumnDescription, DsqlError> parse_column(
    const Fields& fields, const std::map<std::string, IdentityOptions, std::less<>>& identity_options);

}  // namespace corvabel::dsql::catalog
