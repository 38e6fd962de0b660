/*
 * Turns edits of table rows into parameterized INSERT, UPDATE and DELETE statements, and picks the
 * key that identifies a row. apply_statements drives the work: resolve_values matches values to
 * columns, assign_value writes the new ones, and row_predicate limits an update or delete to the
 * row as it was loaded. These helpers append to one parameter list per statement and number a
 * placeholder by the list's size right after the push, so SQL pieces must be built in the order
 * their parameters are to be sent. Problems found on the way come back as a TableSqlError.
 */
#include "corvabel/dsql/table/table_sql.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "corvabel/dsql/script/params.hpp"
#include "corvabel/dsql/table/paging.hpp"
#include "engine_text.hpp"

namespace corvabel::dsql::table {

std::string TableRef::sql() const { return fmt::format("{}.{}", quote_ident(schema), quote_ident(name)); }

// The match is exact, including case. The pointer refers into columns and is valid only while that
// vector is left unchanged; nullptr means there is no such column.
const TableColumn* TableShape::column(std::string_view name) const {
  for (const auto& c : columns)
    if (c.name == name) return &c;
  return nullptr;
}

// ---- Errors ------------------------------------------------------------------

TableSqlError TableSqlError::editing_unavailable(std::string text) {
  // text_ serves several kinds: here it is the whole message, while the kinds that concern a
  // column keep the column's name in it. display reads it according to the kind.
  TableSqlError e(Kind::EditingUnavailable);
  e.text_ = std::move(text);
  return e;
}
TableSqlError TableSqlError::missing_required_values(std::vector<IncompleteInsert> inserts) {
  TableSqlError e(Kind::MissingRequiredValues);
  e.inserts_ = std::move(inserts);
  return e;
}
TableSqlError TableSqlError::unknown_column(std::optional<std::size_t> change_index, std::string column) {
  TableSqlError e(Kind::UnknownColumn);
  e.change_index_ = change_index;
  e.text_ = std::move(column);
  return e;
}
TableSqlError TableSqlError::duplicate_column(std::string column, std::size_t change_index) {
  TableSqlError e(Kind::DuplicateColumn);
  e.text_ = std::move(column);
  e.change_index_ = change_index;
  return e;
}
TableSqlError TableSqlError::no_key_value(std::string column, std::size_t change_index) {
  TableSqlError e(Kind::NoKeyValue);
  e.text_ = std::move(column);
  e.change_index_ = change_index;
  return e;
}
TableSqlError TableSqlError::null_key_value(std::string column, std::size_t change_index) {
  TableSqlError e(Kind::NullKeyValue);
  e.text_ = std::move(column);
  e.change_index_ = change_index;
  return e;
}
TableSqlError TableSqlError::no_columns_to_update(std::size_t change_index) {
  TableSqlError e(Kind::NoColumnsToUpdate);
  e.change_index_ = change_index;
  return e;
}
TableSqlError TableSqlError::cursor_length(std::size_t values, std::size_t columns) {
  TableSqlError e(Kind::CursorLength);
  e.first_count_ = values;
  e.second_count_ = columns;
  return e;
}
TableSqlError TableSqlError::keyset_needs_key() { return TableSqlError(Kind::KeysetNeedsKey); }
TableSqlError TableSqlError::page_size_zero() { return TableSqlError(Kind::PageSizeZero); }

std::string TableSqlError::display() const {
  // The 0 only stands in for kinds without an index. Indexes are zero-based, so the first change
  // is shown as change 0.
  const std::size_t index = change_index_.value_or(0);
  switch (kind_) {
    case Kind::EditingUnavailable:
      return text_;
    case Kind::MissingRequiredValues:
      // This counts the incomplete rows, not the missing columns; the column names stay in
      // inserts_.
      return fmt::format("{} new row(s) are missing required values", inserts_.size());
    case Kind::UnknownColumn:
      return fmt::format("column {} is not in the table", text_);
    case Kind::DuplicateColumn:
      return fmt::format("column {} appears more than once in change {}", text_, index);
    case Kind::NoKeyValue:
      return fmt::format("change {} has no value for key column {}", index, text_);
    case Kind::NullKeyValue:
      return fmt::format("change {} has NULL for key column {}", index, text_);
    case Kind::NoColumnsToUpdate:
      return fmt::format("change {} updates no columns", index);
    case Kind::CursorLength:
      return fmt::format("the page cursor has {} values but the ordering has {} columns", first_count_, second_count_);
    case Kind::KeysetNeedsKey:
      return "keyset paging needs a primary key or unique index";
    case Kind::PageSizeZero:
      return "the page size must be at least 1";
  }
  return {};
}

// ---- Row key -----------------------------------------------------------------

std::optional<RowKey> choose_key(std::span<const std::string> primary_key, std::span<const IndexCandidate> indexes,
                                 std::span<const TableColumn> columns) {
  // A primary key wins over every index and carries no index name, which is how the two origins of
  // a key can be told apart.
  if (!primary_key.empty()) return RowKey{{primary_key.begin(), primary_key.end()}, std::nullopt};
  const auto not_null_column = [&](const std::string& name) {
    return std::any_of(columns.begin(), columns.end(),
                       [&](const TableColumn& c) { return c.name == name && !c.nullable; });
  };
  const IndexCandidate* best = nullptr;
  for (const auto& index : indexes) {
    // A partial index is unique only among the rows it covers, an expression cannot be matched to
    // a loaded column value, and an invalid index gives no assurance of uniqueness.
    if (!index.unique || !index.valid || index.partial || index.has_expression || index.columns.empty()) continue;
    // A unique index by default accepts several rows with NULL in the same column, so a nullable
    // column could make the key stand for more than one row.
    if (!std::all_of(index.columns.begin(), index.columns.end(), not_null_column)) continue;
    // Strictly better only, so the earlier of two equal candidates stays.
    if (best == nullptr || index.columns.size() < best->columns.size() ||
        (index.columns.size() == best->columns.size() && index.name < best->name))
      best = &index;
  }
  if (best == nullptr) return std::nullopt;
  return RowKey{best->columns, best->name};
}

std::optional<std::string> editing_unavailable_reason(const TableShape& shape) {
  if (shape.has_key()) return std::nullopt;
  return std::string(kEditingUnavailable);
}

// ---- Identifiers and casts ---------------------------------------------------

std::string quote_ident(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// Reduces a type as the server prints it to one that can follow "::" without altering the value.
// Modifiers are dropped, since a cast to varchar(3) would cut a longer text short: numeric(10,2)
// becomes numeric. The result becomes part of the SQL, so text outside the accepted forms yields
// nullopt, and callers then write a placeholder without a cast.
std::optional<std::string> cast_type(std::string_view formatted_type) {
  const std::string_view text = engine_text::trim_white_space(formatted_type);
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    // A quoted part is copied as it is, including spaces and brackets. A doubled quote inside a
    // name is read as two quoted parts side by side, which gives the same text back.
    if (c == '"') {
      const std::size_t close = text.find('"', i + 1);
      if (close == std::string_view::npos) return std::nullopt;  // open quote at the end
      out.append(text.substr(i, close - i + 1));
      i = close + 1;
    } else if (c == '(') {
      // A modifier: digits, commas, spaces and nested parentheses, dropped.
      int depth = 0;
      // Depth goes from 0 to 1 at the opening parenthesis, and the loop stops on the one that
      // brings it back to 0; the index is then moved past it.
      for (; i < text.size(); ++i) {
        const char m = text[i];
        if (m == '(')
          ++depth;
        else if (m == ')')
          --depth;
        else if (!(m == ' ' || m == ',' || (m >= '0' && m <= '9')))
          return std::nullopt;
        if (depth == 0) break;
      }
      if (depth != 0) return std::nullopt;  // unclosed
      ++i;
    } else if (c == ')') {
      return std::nullopt;
    } else if (c == ' ') {
      // Runs of spaces shrink to one, also around a dropped modifier: timestamp(3) without time
      // zone becomes timestamp without time zone, which is the spelling kEquality lists.
      if (!out.empty() && out.back() != ' ') out += ' ';
      ++i;
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '[' || c == ']') {
      out += c;
      ++i;
    } else {
      return std::nullopt;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();

  std::string_view base = out, array;
  if (const std::size_t bracket = out.find('['); bracket != std::string::npos) {
    // An odd number of quotes before the bracket means it lies inside a quoted name and does not
    // begin an array suffix.
    const auto quotes = std::count(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(bracket), '"');
    if (quotes % 2 == 0) {
      base = std::string_view(out).substr(0, bracket);
      array = std::string_view(out).substr(bracket);
      while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
    }
  }
  if (base.empty()) return std::nullopt;
  // The suffix must consist of plain [] pairs. For integer[][] it is four characters long and
  // passes, while [3] has an odd length and is refused.
  if (array.size() % 2 != 0) return std::nullopt;
  for (std::size_t k = 0; k < array.size(); k += 2)
    if (array[k] != '[' || array[k + 1] != ']') return std::nullopt;

  std::string lowered(base);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::string result;
  // With their modifier gone, bit and char would mean a length of 1 and shorten the value, so the
  // forms without a length replace them: bit(8)[] becomes varbit[]. The quoted type "char" keeps
  // its quotes in the comparison and is not affected.
  if (lowered == "bit")
    result = "varbit";
  else if (lowered == "char" || lowered == "character")
    result = "bpchar";
  else
    result = std::string(base);
  result += array;
  return result;
}

// ---- Statements --------------------------------------------------------------

std::string assign_value(const TableColumn& column, const std::optional<std::string>& value,
                         std::vector<std::optional<std::string>>& params) {
  // NULL is written into the SQL and takes no parameter, so the numbers of later placeholders have
  // no gap.
  if (!value) return "NULL";
  params.push_back(value);
  const auto cast = cast_type(column.cast_source());
  return cast ? fmt::format("${}::{}", params.size(), *cast) : fmt::format("${}", params.size());
}

// Walks the key's columns rather than the supplied values, so a missing part is an error and an
// extra value is ignored. Parameters may already have been added when an error is returned;
// apply_statements drops the whole statement then.
std::expected<std::string, TableSqlError> key_predicate(std::span<const TableColumn> columns,
                                                        std::span<const std::string> key_columns,
                                                        std::size_t change_index, std::span<const ColumnValue> key,
                                                        std::vector<std::optional<std::string>>& params) {
  std::string out;
  for (const auto& name : key_columns) {
    const auto found = std::find_if(key.begin(), key.end(), [&](const ColumnValue& v) { return v.column == name; });
    if (found == key.end()) return std::unexpected(TableSqlError::no_key_value(name, change_index));
    // An equality with NULL matches no row, so the change is refused here instead of running and
    // touching nothing.
    if (!found->value) return std::unexpected(TableSqlError::null_key_value(name, change_index));
    params.push_back(found->value);
    // Used for its expression and cast, not for sorting: a json column is compared as jsonb on
    // both sides, because json has no equality.
    const auto ordering = OrderingColumn::make(columns, name, false, NullsPosition::Default);
    if (!out.empty()) out += " AND ";
    out += ordering.cast ? fmt::format("{} = ${}::{}", ordering.expr, params.size(), *ordering.cast)
                         : fmt::format("{} = ${}", ordering.expr, params.size());
  }
  return out;
}

namespace table_sql_detail {

// Types the server compares with `=`: the built-in types with a default
// equality, and arrays of them. Every other type is compared by its text,
// which is what the editor loaded: a composite or an array of composites
// has `=` only while each field has one (json, point and xml have none),
// and a user's base type may have none at all; the text of a value is its
// own, so comparing it never lets a changed value through.
bool compared_with_equality(std::string_view lowered_base) {
  // Names are looked up as cast_type leaves them, lowercased and without an array suffix. That is
  // why varbit and bpchar are listed but bit and character are not. A type missing here is still
  // compared, by its text.
  static constexpr std::string_view kEquality[] = {
      "smallint", "integer", "bigint", "int2", "int4", "int8", "real", "double precision", "float4", "float8",
      "numeric", "decimal", "money", "boolean", "bool", "text", "character varying", "varchar", "bpchar",
      "\"char\"", "name", "bytea", "date", "time", "time without time zone", "time with time zone", "timetz",
      "timestamp", "timestamp without time zone", "timestamp with time zone", "timestamptz", "interval", "uuid",
      "jsonb", "inet", "cidr", "macaddr", "macaddr8", "varbit", "bit varying", "oid", "pg_lsn", "tsvector",
      "tsquery", "int4range", "int8range", "numrange", "tsrange", "tstzrange", "daterange", "int4multirange",
      "int8multirange", "nummultirange", "tsmultirange", "tstzmultirange", "datemultirange"};
  return std::find(std::begin(kEquality), std::end(kEquality), lowered_base) != std::end(kEquality);
}

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// One column still holding its loaded value; the value is parameter `n`.
std::string unchanged_term(const TableColumn& column, std::size_t n) {
  const std::string name = quote_ident(column.name);
  const std::string type = lowered(engine_text::trim_white_space(column.cast_source()));
  // Compared as jsonb, so differences in spacing or key order alone do not count as a change.
  if (type == "json" || type == "jsonb") return fmt::format("{}::jsonb = ${}::jsonb", name, n);
  const std::optional<std::string> cast = cast_type(column.cast_source());
  std::string_view base = cast ? std::string_view(*cast) : std::string_view(type);
  // An array is judged by its element type but cast as a whole: integer[] looks up integer and is
  // cast to integer[], while json[] looks up json, is not found and is compared as text.
  if (const std::size_t bracket = base.find('['); bracket != std::string_view::npos) base = base.substr(0, bracket);
  if (!cast || !compared_with_equality(lowered(base))) return fmt::format("{}::text = ${}", name, n);
  return fmt::format("{} = ${}::{}", name, n, *cast);
}

// The row an update or delete may touch: its key, and its loaded values
// still in place.
std::expected<std::string, TableSqlError> row_predicate(std::span<const TableColumn> columns,
                                                        std::span<const std::string> key_columns,
                                                        std::size_t change_index, const RowChange& change,
                                                        std::vector<std::optional<std::string>>& params) {
  // The key's parameters are added before the loaded values, matching their order in the text. In
  // an update both follow the SET values: SET "name" = $1::text WHERE "id" = $2::integer AND
  // "name" = $3::text.
  auto predicate = key_predicate(columns, key_columns, change_index, change.key, params);
  if (!predicate) return predicate;
  auto unchanged = unchanged_predicate(columns, change.loaded, change_index, params);
  if (!unchanged) return unchanged;
  // Without loaded values the key alone selects the row, and a change made by someone else since
  // loading goes unnoticed.
  if (!unchanged->empty()) *predicate += " AND " + *unchanged;
  return predicate;
}

}  // namespace table_sql_detail

// Adds one condition for each loaded value, so the statement matches no row once another session
// has changed one of them. ApplyRun then sees a row count of 0 and stops.
std::expected<std::string, TableSqlError> unchanged_predicate(std::span<const TableColumn> columns,
                                                              std::span<const ColumnValue> loaded,
                                                              std::size_t change_index,
                                                              std::vector<std::optional<std::string>>& params) {
  auto resolved = resolve_values(columns, loaded, change_index);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  std::string out;
  for (const ResolvedValue& value : *resolved) {
    if (!out.empty()) out += " AND ";
    // A column loaded as NULL is tested with IS NULL, because an equality with NULL is never true.
    // It takes no parameter.
    if (!*value.value) {
      out += fmt::format("{} IS NULL", quote_ident(value.column->name));
      continue;
    }
    params.push_back(*value.value);
    out += table_sql_detail::unchanged_term(*value.column, params.size());
  }
  return out;
}

// Pairs each value with its column and refuses unknown or repeated names. The result holds
// pointers into both spans, so the columns and values must outlive it and stay in place.
std::expected<std::vector<ResolvedValue>, TableSqlError> resolve_values(std::span<const TableColumn> columns,
                                                                        std::span<const ColumnValue> values,
                                                                        std::size_t change_index) {
  std::vector<ResolvedValue> out;
  for (const auto& value : values) {
    const auto column =
        std::find_if(columns.begin(), columns.end(), [&](const TableColumn& c) { return c.name == value.column; });
    if (column == columns.end()) return std::unexpected(TableSqlError::unknown_column(change_index, value.column));
    if (std::any_of(out.begin(), out.end(), [&](const ResolvedValue& r) { return r.column->name == value.column; }))
      return std::unexpected(TableSqlError::duplicate_column(value.column, change_index));
    out.push_back({&*column, &value.value});
  }
  return out;
}

// Builds one statement per change, in the given order. Incomplete inserts are gathered and
// reported together after the loop; other errors return at once, even when incomplete inserts were
// already found.
std::expected<std::vector<ApplyStatement>, TableSqlError> apply_statements(const TableShape& shape,
                                                                           std::span<const RowChange> changes) {
  if (!shape.has_key()) return std::unexpected(TableSqlError::editing_unavailable(std::string(kEditingUnavailable)));
  const std::string table = shape.table.sql();
  const auto& key_columns = shape.key->columns;
  std::vector<ApplyStatement> statements;
  std::vector<IncompleteInsert> incomplete;
  for (std::size_t index = 0; index < changes.size(); ++index) {
    const RowChange& change = changes[index];
    // A fresh statement for each change starts with no parameters, so placeholder numbers begin at
    // $1 again.
    ApplyStatement statement;
    statement.change_index = index;
    statement.kind = change.kind;
    switch (change.kind) {
      case ChangeKind::Update: {
        if (change.values.empty()) return std::unexpected(TableSqlError::no_columns_to_update(index));
        auto resolved = resolve_values(shape.columns, change.values, index);
        if (!resolved) return std::unexpected(std::move(resolved.error()));
        std::string set;
        // The SET list is built before the predicate because both append to statement.params and
        // the text uses them in this order.
        for (const auto& value : *resolved) {
          if (!set.empty()) set += ", ";
          set += fmt::format("{} = {}", quote_ident(value.column->name),
                             assign_value(*value.column, *value.value, statement.params));
        }
        auto predicate = table_sql_detail::row_predicate(shape.columns, key_columns, index, change, statement.params);
        if (!predicate) return std::unexpected(std::move(predicate.error()));
        statement.sql = fmt::format("UPDATE {} SET {} WHERE {}", table, set, *predicate);
        break;
      }
      case ChangeKind::Delete: {
        auto predicate = table_sql_detail::row_predicate(shape.columns, key_columns, index, change, statement.params);
        if (!predicate) return std::unexpected(std::move(predicate.error()));
        statement.sql = fmt::format("DELETE FROM {} WHERE {}", table, *predicate);
        break;
      }
      case ChangeKind::Insert: {
        auto resolved = resolve_values(shape.columns, change.values, index);
        if (!resolved) return std::unexpected(std::move(resolved.error()));
        std::vector<std::string> missing;
        for (const auto& column : shape.columns) {
          // The server can fill these columns without help: with NULL, with the default, or by
          // generating the value. Whatever remains must be named in the change.
          if (column.nullable || column.has_default || column.generation != Generation::Plain) continue;
          const bool given = std::any_of(resolved->begin(), resolved->end(),
                                         [&](const ResolvedValue& r) { return r.column->name == column.name; });
          if (!given) missing.push_back(column.name);
        }
        if (!missing.empty()) {
          incomplete.push_back({index, std::move(missing)});
          // Inside the switch this continues the loop over the changes, so the incomplete insert
          // never reaches the push_back below.
          continue;
        }
        // PostgreSQL does not accept an empty column list, so an insert without values needs the
        // DEFAULT VALUES form.
        if (resolved->empty()) {
          statement.sql = fmt::format("INSERT INTO {} DEFAULT VALUES", table);
        } else {
          std::string names, values;
          for (const auto& value : *resolved) {
            if (!names.empty()) {
              names += ", ";
              values += ", ";
            }
            names += quote_ident(value.column->name);
            values += assign_value(*value.column, *value.value, statement.params);
          }
          statement.sql = fmt::format("INSERT INTO {} ({}) VALUES ({})", table, names, values);
        }
        break;
      }
    }
    statements.push_back(std::move(statement));
  }
  // A single incomplete insert withholds all statements, so a caller never applies only the
  // complete part of a change set.
  if (!incomplete.empty()) return std::unexpected(TableSqlError::missing_required_values(std::move(incomplete)));
  return statements;
}

// This text is for display. ApplyRun sends sql and params separately, with the placeholders left
// in place.
std::string ApplyStatement::display_sql() const { return script::inline_parameters(sql, params); }

}  // namespace corvabel::dsql::table
