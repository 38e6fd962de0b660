#include "corvabel/dsql/table/formats.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>
#include <utility>

namespace corvabel::dsql::table {

namespace {

// The product's own calls are schema-qualified: no function of the user's
// on the search_path stands in for them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kEditorFormats{{
    {"datestyle", "ISO"},
    {"intervalstyle", "postgres"},
    {"extra_float_digits", "1"},
}};

std::string set_calls(bool restore, std::string_view separator) {
  std::string out;
  std::size_t n = 0;
  for (const auto& [name, value] : kEditorFormats) {
    if (!out.empty()) out += separator;
    ++n;
    out += restore ? fmt::format("pg_catalog.set_config('{}', ${}, true)", name, n)
                   : fmt::format("pg_catalog.set_config('{}', '{}', true)", name, value);
  }
  return out;
}

}  // namespace

std::string editor_formats_sql() { return "SELECT " + set_calls(false, ", "); }

std::string current_formats_sql() {
  std::string out = "SELECT ";
  for (std::size_t i = 0; i < kEditorFormats.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("pg_catalog.current_setting('{}')", kEditorFormats[i].first);
  }
  return out;
}

std::string restore_formats_sql() { return "SELECT " + set_calls(true, ", "); }

std::string with_editor_formats(std::string_view select) {
  // The condition holds no column, so the server checks it once, before
  // the first row, and the rows come out of the page statement untouched
  // (its order, its limit and its plan stay its own). The page goes on
  // lines of its own so nothing at its end can reach past it.
  return fmt::format("SELECT * FROM (\n{}\n) AS page WHERE ({}) IS NOT NULL", select,
                     "SELECT " + set_calls(false, " || "));
}

}  // namespace corvabel::dsql::table
