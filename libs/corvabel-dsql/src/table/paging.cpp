/*
 * Builds the SELECT for one page of a table, continuing after a cursor. page_query turns the
 * requested sort plus the row key into a list of OrderingColumn, which feeds both the ORDER BY and
 * the keyset condition, so the two agree on direction and NULL placement. build_keyset expresses
 * "after this row" as OR-ed branches, and render_predicate writes them as SQL or uses a shorter
 * row comparison where that means the same. Tables without a key are paged by offset.
 */
#include "corvabel/dsql/table/paging.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "engine_text.hpp"

namespace corvabel::dsql::table {

namespace paging_detail {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string placeholder(std::size_t param, const std::optional<std::string>& cast) {
  return cast ? fmt::format("${}::{}", param, *cast) : fmt::format("${}", param);
}

std::string_view comparison(bool descending) { return descending ? "<" : ">"; }

}  // namespace paging_detail

using namespace paging_detail;

// A name that is not among the columns still gets a quoted expression, but no cast and no
// nullability from the table.
OrderingColumn OrderingColumn::make(std::span<const TableColumn> columns, std::string_view name, bool descending,
                                    NullsPosition nulls) {
  OrderingColumn out;
  out.name = std::string(name);
  out.expr = quote_ident(name);
  out.descending = descending;
  const auto found = std::find_if(columns.begin(), columns.end(), [&](const TableColumn& c) { return c.name == name; });
  if (found != columns.end()) {
    const std::string_view type = found->cast_source();
    const std::string lowered = ascii_lower(engine_text::trim_white_space(type));
    if (lowered == "json") {
      // json has no ordering of its own; jsonb has one.
      out.expr += "::jsonb";
      out.cast = "jsonb";
    } else if (lowered == "jsonb") {
      out.cast = "jsonb";
    } else {
      out.cast = cast_type(type);
    }
    out.nullable = found->nullable;
  }
  // The server puts NULLs last ascending and first descending.
  const bool default_last = !descending;
  // Descending with Last gives default_last false and nulls_last true, so NULLS LAST is written.
  // Ascending with Last matches the server's default and the clause is left out.
  out.nulls_last = nulls == NullsPosition::Default ? default_last : nulls == NullsPosition::Last;
  out.explicit_nulls = nulls != NullsPosition::Default && out.nulls_last != default_last;
  return out;
}

std::string OrderingColumn::order_by() const {
  return fmt::format("{} {}{}", expr, descending ? "DESC" : "ASC",
                     explicit_nulls ? (nulls_last ? " NULLS LAST" : " NULLS FIRST") : "");
}

std::string KeysetTerm::render() const {
  switch (kind) {
    case KeysetTermKind::IsNull:
      return fmt::format("{} IS NULL", quote_ident(name));
    case KeysetTermKind::IsNotNull:
      return fmt::format("{} IS NOT NULL", quote_ident(name));
    case KeysetTermKind::Equals:
      return fmt::format("{} = {}", expr, placeholder(param, cast));
    // With or_null the NULL rows are added by hand, because comparing NULL with a value is never
    // true and would drop them from the following pages.
    case KeysetTermKind::After: {
      std::string text = fmt::format("{} {} {}", expr, comparison(descending), placeholder(param, cast));
      if (or_null) text = fmt::format("({} OR {} IS NULL)", text, quote_ident(name));
      return text;
    }
  }
  return {};
}

namespace paging_detail {

KeysetTerm term_of(const OrderingColumn& column, KeysetTermKind kind, std::size_t param) {
  KeysetTerm term;
  term.name = column.name;
  term.expr = column.expr;
  term.cast = column.cast;
  term.descending = column.descending;
  term.nullable = column.nullable;
  term.kind = kind;
  term.param = param;
  return term;
}

}  // namespace paging_detail

// The first branch passes the cursor in the first column; each later one holds the earlier columns
// equal and passes it in the next. For columns a, b at 5, 7 that is a > 5, or a = 5 and b > 7.
Keyset build_keyset(std::vector<OrderingColumn> ordering, std::span<const std::optional<std::string>> values,
                    std::size_t first_param) {
  Keyset keyset;
  std::size_t next = first_param;
  for (std::size_t j = 0; j < ordering.size(); ++j) {
    // NULL values take no number: with first_param 3 and values 5, NULL, 7 the numbers are 3,
    // none, 4. page_query pushes the parameters with the same skip, and the two must stay in step.
    const bool present = j < values.size() && values[j].has_value();
    keyset.params.push_back(present ? std::optional<std::size_t>(next++) : std::nullopt);
  }
  for (std::size_t j = 0; j < ordering.size(); ++j) {
    const OrderingColumn& column = ordering[j];
    KeysetTerm last;
    if (keyset.params[j]) {
      last = term_of(column, KeysetTermKind::After, *keyset.params[j]);
      // With NULLs last, the NULL rows of a nullable column come after every value and belong to
      // the rows still to be read.
      last.or_null = column.nullable && column.nulls_last;
    } else if (!column.nulls_last) {
      // The cursor stands on a NULL that sorts first, so all non-NULL values follow it.
      last = term_of(column, KeysetTermKind::IsNotNull, 0);
    } else {
      continue;  // nothing in this column sorts after a NULL
    }
    std::vector<KeysetTerm> branch;
    // An earlier column that is NULL in the cursor must be matched with IS NULL, since an equality
    // with NULL selects nothing.
    for (std::size_t i = 0; i < j; ++i)
      branch.push_back(keyset.params[i] ? term_of(ordering[i], KeysetTermKind::Equals, *keyset.params[i])
                                        : term_of(ordering[i], KeysetTermKind::IsNull, 0));
    branch.push_back(std::move(last));
    keyset.branches.push_back(std::move(branch));
  }
  keyset.columns = std::move(ordering);
  return keyset;
}

std::string Keyset::render_predicate() const {
  // A row comparison has one operator for all columns and gives no usable answer on NULL. It
  // therefore needs a single direction, no nullable column and a value for each column; other
  // cases go through the branches.
  const bool row_value_form =
      !columns.empty() &&
      std::all_of(columns.begin(), columns.end(),
                  [&](const OrderingColumn& c) { return c.descending == columns.front().descending && !c.nullable; }) &&
      std::all_of(params.begin(), params.end(), [](const auto& p) { return p.has_value(); });
  if (row_value_form) {
    const OrderingColumn& first = columns.front();
    const std::string_view op = comparison(first.descending);
    if (columns.size() == 1) return fmt::format("{} {} {}", first.expr, op, placeholder(*params[0], first.cast));
    std::vector<std::string> exprs, holders;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      exprs.push_back(columns[i].expr);
      holders.push_back(placeholder(*params[i], columns[i].cast));
    }
    // The bound follows from the row comparison and removes no rows. For a, b ascending the text
    // is a >= $1 AND (a, b) > ($1, $2), with the first placeholder used twice.
    const std::string bound = fmt::format("{} {}= {}", first.expr, op, holders.front());
    return fmt::format("{} AND ({}) {} ({})", bound, fmt::join(exprs, ", "), op, fmt::join(holders, ", "));
  }
  // No branch means no row can follow, as when a single column with NULLs last has a NULL cursor
  // value. FALSE makes the page empty; leaving the condition out would return the table from its
  // start.
  if (branches.empty()) return "FALSE";
  std::vector<std::string> rendered;
  for (const auto& branch : branches) {
    std::vector<std::string> terms;
    for (const auto& term : branch) terms.push_back(term.render());
    rendered.push_back(fmt::format("({})", fmt::join(terms, " AND ")));
  }
  std::string joined = fmt::format("{}", fmt::join(rendered, " OR "));
  const auto& lead = branches.front();
  // A first branch of one term comes from the leading column; if that column's branch was skipped,
  // the front one is longer. The bound is implied by the branches, as each has the leading column
  // equal to or past its cursor value.
  if (branches.size() > 1 && lead.size() == 1 && lead.front().kind == KeysetTermKind::After && !lead.front().or_null &&
      !lead.front().nullable) {
    // The bound on the leading column lets the server use an index range.
    const auto& t = lead.front();
    const std::string bound = fmt::format("{} {}= {}", t.expr, comparison(t.descending), placeholder(t.param, t.cast));
    return fmt::format("{} AND ({})", bound, joined);
  }
  return joined;
}

std::expected<PageQuery, TableSqlError> page_query(const TableShape& shape, const PageRequest& request) {
  if (request.page_size == 0) return std::unexpected(TableSqlError::page_size_zero());
  const bool keyed = shape.has_key();

  std::vector<OrderingColumn> ordering;
  const auto in_ordering = [&](std::string_view name) {
    return std::any_of(ordering.begin(), ordering.end(), [&](const OrderingColumn& c) { return c.name == name; });
  };
  for (const auto& sort : request.sort) {
    // The first mention of a column decides its direction. A repeat would not change the order but
    // would raise the number of values the cursor needs.
    if (in_ordering(sort.column)) continue;
    const NullsPosition nulls = !sort.nulls_last   ? NullsPosition::Default
                                : *sort.nulls_last ? NullsPosition::Last
                                                   : NullsPosition::First;
    ordering.push_back(OrderingColumn::make(shape.columns, sort.column, sort.descending, nulls));
  }
  if (keyed) {
    // The key columns break ties, which gives every row a definite place. They follow the
    // direction of the last sort column, so a sort on created descending adds id descending and
    // can still use the row comparison.
    const bool descending = !request.sort.empty() && request.sort.back().descending;
    for (const auto& name : shape.key->columns)
      if (!in_ordering(name))
        ordering.push_back(OrderingColumn::make(shape.columns, name, descending, NullsPosition::Default));
  }

  PageQuery page;
  std::vector<std::string> conditions;
  if (request.filter) {
    // A blank filter is treated as none, and its parameters are dropped with it so that they do
    // not shift the cursor's numbers.
    const std::string_view text = engine_text::trim_white_space(request.filter->text);
    if (!text.empty()) {
      // On lines of its own: a filter ending in a "--" comment ends there,
      // and one that closes the parenthesis early leaves the closing one
      // unbalanced; either way the ORDER BY and LIMIT below stay in force.
      conditions.push_back(fmt::format("(\n{}\n)", text));
      page.params = request.filter->params;
    }
  }
  std::optional<std::uint64_t> offset;
  if (const auto* keyset_cursor = std::get_if<KeysetCursor>(&request.cursor)) {
    if (!keyed) return std::unexpected(TableSqlError::keyset_needs_key());
    // The count covers the key columns added above: a sort on created in a table keyed by id needs
    // two values. A cursor made for another sort could otherwise be matched to the wrong columns.
    if (keyset_cursor->values.size() != ordering.size())
      return std::unexpected(TableSqlError::cursor_length(keyset_cursor->values.size(), ordering.size()));
    // The filter's parameters come first and keep the numbers written in its text. With two of
    // them the cursor's start at $3. The ordering is copied because ORDER BY and the cursor
    // columns still need it.
    const Keyset keyset = build_keyset(ordering, keyset_cursor->values, page.params.size() + 1);
    conditions.push_back(fmt::format("({})", keyset.render_predicate()));
    for (const auto& value : keyset_cursor->values)
      if (value) page.params.push_back(value);
  } else if (const auto* offset_cursor = std::get_if<OffsetCursor>(&request.cursor)) {
    offset = offset_cursor->offset;
  }

  page.sql = fmt::format("SELECT * FROM {}", shape.table.sql());
  if (!conditions.empty()) page.sql += fmt::format(" WHERE {}", fmt::join(conditions, " AND "));
  if (!ordering.empty()) {
    std::vector<std::string> items;
    for (const auto& column : ordering) items.push_back(column.order_by());
    page.sql += fmt::format(" ORDER BY {}", fmt::join(items, ", "));
  }
  page.sql += fmt::format(" LIMIT {}", request.page_size);
  if (offset) page.sql += fmt::format(" OFFSET {}", *offset);

  // These names tell the caller which values of the last row make up the next cursor, in the order
  // page_query expects them.
  if (keyed) {
    for (const auto& column : ordering) page.cursor_columns.push_back(column.name);
  } else {
    page.offset_paging = true;
  }
  return page;
}

}  // namespace corvabel::dsql::table
