#pragma once

// The SQL of the table editor: how rows are identified (the row key), and
// how a change set becomes parameterised UPDATE, DELETE and INSERT
// statements. Every identifier is quoted and every value travels as a
// parameter with a cast; values appear in text only in previews. Pure.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvabel::dsql::table {

struct TableRef {
  std::string schema;
  std::string name;

  // The quoted schema, ".", the quoted name.
  [[nodiscard]] std::string sql() const;
};

enum class Generation : std::uint8_t { Plain, IdentityAlways, IdentityByDefault, Generated };

struct TableColumn {
  std::string name;
  std::string data_type;  // as the server formats it, e.g. character varying(20)
  std::optional<std::string> domain_base_type;
  bool nullable = true;
  bool has_default = false;
  Generation generation = Generation::Plain;

  // The type casts are made from: the domain's base type, else the type.
  [[nodiscard]] const std::string& cast_source() const { return domain_base_type ? *domain_base_type : data_type; }
};

struct IndexCandidate {
  std::string name;
  std::vector<std::string> columns;  // empty when they could not be determined
  bool unique = false;
  bool valid = false;
  bool partial = false;
  bool has_expression = false;
};

struct RowKey {
  std::vector<std::string> columns;
  std::optional<std::string> index_name;  // absent for the primary key
  friend bool operator==(const RowKey&, const RowKey&) = default;
};

struct TableShape {
  TableRef table;
  std::vector<TableColumn> columns;
  std::optional<RowKey> key;

  [[nodiscard]] const TableColumn* column(std::string_view name) const;
  [[nodiscard]] bool has_key() const { return key && !key->columns.empty(); }
};

struct ColumnValue {
  std::string column;
  std::optional<std::string> value;  // PostgreSQL text input; absent for NULL
};

enum class ChangeKind : std::uint8_t { Update, Delete, Insert };

struct RowChange {
  ChangeKind kind = ChangeKind::Update;
  std::vector<ColumnValue> key;     // update, delete
  std::vector<ColumnValue> values;  // update, insert
  // Values as the editor loaded them: an update's changed columns, a
  // delete's whole row. The statement then touches the row only while those
  // columns still hold them, so a row changed by someone else meanwhile is
  // neither overwritten nor removed (it affects no row, and the apply takes
  // the row-count path).
  std::vector<ColumnValue> loaded{};
};

struct ApplyStatement {
  std::string sql;
  std::vector<std::optional<std::string>> params;
  std::size_t change_index = 0;
  ChangeKind kind = ChangeKind::Update;

  // The statement with its values written in as literals: shown, never run.
  [[nodiscard]] std::string display_sql() const;
};

struct IncompleteInsert {
  std::size_t change_index = 0;
  std::vector<std::string> missing_columns;
  friend bool operator==(const IncompleteInsert&, const IncompleteInsert&) = default;
};

class TableSqlError {
 public:
  enum class Kind : std::uint8_t {
    EditingUnavailable,
    MissingRequiredValues,
    UnknownColumn,
    DuplicateColumn,
    NoKeyValue,
    NullKeyValue,
    NoColumnsToUpdate,
    CursorLength,
    KeysetNeedsKey,
    PageSizeZero,
  };

  static TableSqlError editing_unavailable(std::string text);
  static TableSqlError missing_required_values(std::vector<IncompleteInsert> inserts);
  static TableSqlError unknown_column(std::optional<std::size_t> change_index, std::string column);
  static TableSqlError duplicate_column(std::string column, std::size_t change_index);
  static TableSqlError no_key_value(std::string column, std::size_t change_index);
  static TableSqlError null_key_value(std::string column, std::size_t change_index);
  static TableSqlError no_columns_to_update(std::size_t change_index);
  static TableSqlError cursor_length(std::size_t values, std::size_t columns);
  static TableSqlError keyset_needs_key();
  static TableSqlError page_size_zero();

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] const std::string& column() const noexcept { return text_; }
  [[nodiscard]] std::optional<std::size_t> change_index() const noexcept { return change_index_; }
  [[nodiscard]] const std::vector<IncompleteInsert>& incomplete_inserts() const noexcept { return inserts_; }
  [[nodiscard]] std::string display() const;

 private:
  explicit TableSqlError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string text_;  // the refusal text, or the column name
  std::optional<std::size_t> change_index_;
  std::size_t first_count_ = 0, second_count_ = 0;
  std::vector<IncompleteInsert> inserts_;
};

// The text shown when a table has no row key.
inline constexpr std::string_view kEditingUnavailable =
    "Editing needs a primary key or a unique index on NOT NULL columns, and this table has neither, so rows can't be "
    "identified. You can still change rows with SQL.";

// The primary key when it has columns; else the unique, valid, whole-column
// index over NOT NULL columns with the fewest columns (then the smallest
// name); else none.
[[nodiscard]] std::optional<RowKey> choose_key(std::span<const std::string> primary_key,
                                               std::span<const IndexCandidate> indexes,
                                               std::span<const TableColumn> columns);
[[nodiscard]] std::optional<std::string> editing_unavailable_reason(const TableShape& shape);

// Always between double quotes, inner quotes doubled.
[[nodiscard]] std::string quote_ident(std::string_view name);
// The cast target of a formatted type, without modifiers; none when the
// text holds a character outside the few a type name may have.
[[nodiscard]] std::optional<std::string> cast_type(std::string_view formatted_type);

// NULL, or "$n" / "$n::cast" after appending the value to `params`.
[[nodiscard]] std::string assign_value(const TableColumn& column, const std::optional<std::string>& value,
                                       std::vector<std::optional<std::string>>& params);
[[nodiscard]] std::expected<std::string, TableSqlError> key_predicate(std::span<const TableColumn> columns,
                                                                      std::span<const std::string> key_columns,
                                                                      std::size_t change_index,
                                                                      std::span<const ColumnValue> key,
                                                                      std::vector<std::optional<std::string>>& params);
struct ResolvedValue {
  const TableColumn* column = nullptr;
  const std::optional<std::string>* value = nullptr;
};
// " AND "-joined terms that hold while each column of `loaded` still has its
// loaded value (IS NULL for a loaded NULL); empty for no values.
[[nodiscard]] std::expected<std::string, TableSqlError> unchanged_predicate(
    std::span<const TableColumn> columns, std::span<const ColumnValue> loaded, std::size_t change_index,
    std::vector<std::optional<std::string>>& params);
[[nodiscard]] std::expected<std::vector<ResolvedValue>, TableSqlError> resolve_values(
    std::span<const TableColumn> columns, std::span<const ColumnValue> values, std::size_t change_index);
[[nodiscard]] std::expected<std::vector<ApplyStatement>, TableSqlError> apply_statements(
    const TableShape& shape, std::span<const RowChange> changes);

}  // namespace corvabel::dsql::table
