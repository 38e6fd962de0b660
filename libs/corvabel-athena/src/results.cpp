/*
 * Gathers Athena result pages into one list of row maps keyed by column name. The first page fixes
 * the columns, loses its header row if it has one, and has repeated names numbered; later pages
 * are read against those same columns. Pages are therefore appended in order, and the returned
 * flag tells the caller whether to fetch another.
 */
#include "corvabel/athena/results.hpp"

#include <set>
#include <string_view>

#include <fmt/format.h>

namespace corvabel::athena::results {

using core::wexl::value::Value;

namespace {

// The row holds exactly `names`, in order, every entry present.
template <class Names, class NameOf>
bool row_repeats(const model::Row& row, const Names& names, NameOf name_of) {
  if (row.size() != names.size()) return false;
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (!row[i] || *row[i] != name_of(names[i])) return false;
  }
  return true;
}

}  // namespace

bool starts_with_header(const model::ResultPage& page) {
  if (page.columns.empty() || page.rows.empty()) return false;
  const model::Row& first = page.rows.front();
  if (row_repeats(first, page.columns, [](const model::Column& c) -> std::string_view { return c.name; }))
    return true;
  return !page.column_names.empty() &&
         row_repeats(first, page.column_names, [](const std::string& name) -> std::string_view { return name; });
}

void make_names_unique(std::vector<model::Column>& columns) {
  std::set<std::string, std::less<>> used;
  for (model::Column& column : columns) {
    if (used.contains(column.name)) {
      const std::string given = column.name;
      // Given a, a, a_2, the second column becomes a_2 and the third, now itself a repeat, becomes
      // a_2_2.
      for (std::uint64_t counter = 2;; ++counter) {
        column.name = fmt::format("{}_{}", given, counter);
        if (!used.contains(column.name)) break;
      }
    }
    used.insert(column.name);
  }
}

bool CollectedRows::append(model::ResultPage page, std::uint64_t max_rows) {
  std::size_t skip = 0;
  if (first_page_pending) {
    skip = starts_with_header(page) ? 1 : 0;
    columns = std::move(page.columns);
    make_names_unique(columns);
  }
  first_page_pending = false;
  if (page.update_count) update_count = page.update_count;
  request_id = std::move(page.request_id);

  for (std::size_t i = skip; i < page.rows.size(); ++i) {
    // The limit is tested before a row is added, so truncated needs one row too many in this page.
    // A page that ends exactly at max_rows still returns true if it has a next token. Zero means
    // no limit.
    if (max_rows != 0 && rows.size() >= max_rows) {
      truncated = true;
      return false;
    }
    model::Row& entries = page.rows[i];
    core::wexl::value::Map row;
    for (std::size_t c = 0; c < columns.size(); ++c) {
      // A row shorter than the column list yields null for the missing cells; cells beyond the
      // list are dropped.
      std::optional<std::string>* entry = c < entries.size() ? &entries[c] : nullptr;
      row.insert_or_assign(columns[c].name, entry != nullptr && *entry ? Value::string(std::move(**entry))
                                                                        : Value::null());
    }
    rows.push_back(Value::native_map(std::move(row)));
  }
  return page.next_token.has_value();
}

}  // namespace corvabel::athena::results
