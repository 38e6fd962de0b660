#pragma once

// The SELECT of one page of the table editor: the user's sort columns then
// the row key as tie-breaker, an optional user filter, and either a keyset
// predicate that continues after the previous page's last row or, for a
// table without a row key, an OFFSET. Pure text work.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvabel/dsql/table/table_sql.hpp"

namespace corvabel::dsql::table {

struct SortColumn {
  std::string column;
  bool descending = false;
  std::optional<bool> nulls_last;  // absent: the server's default for the direction
};

// The user's own boolean expression with its own $1 … $n. It goes into the
// page query as written (it is their SQL on their cluster): the caller sends
// page queries through the extended protocol, which runs exactly one
// statement, so a filter can never add a statement of its own.
struct FilterPredicate {
  std::string text;
  std::vector<std::optional<std::string>> params;
};

struct KeysetCursor {
  std::vector<std::optional<std::string>> values;  // one per ordering column; absent for NULL
};
struct OffsetCursor {
  std::uint64_t offset = 0;
};
using PageCursor = std::variant<std::monostate, KeysetCursor, OffsetCursor>;

struct PageRequest {
  std::vector<SortColumn> sort;
  std::optional<FilterPredicate> filter;
  PageCursor cursor;
  std::uint32_t page_size = 0;
};

enum class NullsPosition : std::uint8_t { Default, First, Last };

struct OrderingColumn {
  std::string name;
  std::string expr;                 // the quoted name, with ::jsonb for a json column
  std::optional<std::string> cast;  // after a cursor placeholder
  bool descending = false;
  bool nulls_last = false;
  bool explicit_nulls = false;
  bool nullable = true;

  // Never fails: a column that is not in the table is quoted as named, with
  // no cast, and counts as nullable.
  static OrderingColumn make(std::span<const TableColumn> columns, std::string_view name, bool descending,
                             NullsPosition nulls);
  [[nodiscard]] std::string order_by() const;
};

enum class KeysetTermKind : std::uint8_t { IsNull, IsNotNull, Equals, After };

struct KeysetTerm {
  std::string name;
  std::string expr;
  std::optional<std::string> cast;
  bool descending = false;
  bool nullable = true;
  KeysetTermKind kind = KeysetTermKind::Equals;
  bool or_null = false;
  std::size_t param = 0;  // 1-based, for Equals and After

  [[nodiscard]] std::string render() const;
};

struct Keyset {
  std::vector<OrderingColumn> columns;
  std::vector<std::optional<std::size_t>> params;  // per column; absent for a NULL value
  std::vector<std::vector<KeysetTerm>> branches;

  // The rows after the cursor row.
  [[nodiscard]] std::string render_predicate() const;
};

// `params` numbers the non-NULL values of `values`, the first one
// `first_param`.
[[nodiscard]] Keyset build_keyset(std::vector<OrderingColumn> ordering,
                                  std::span<const std::optional<std::string>> values, std::size_t first_param);

struct PageQuery {
  std::string sql;
  std::vector<std::optional<std::string>> params;
  std::vector<std::string> cursor_columns;  // empty without a row key
  bool offset_paging = false;
};

[[nodiscard]] std::expected<PageQuery, TableSqlError> page_query(const TableShape& shape, const PageRequest& request);

}  // namespace corvabel::dsql::table
