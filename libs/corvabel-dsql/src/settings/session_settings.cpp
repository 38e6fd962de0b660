/*
 * Carries a session's settings over to another session. The query from read_settings_sql yields
 * rows that from_rows turns into a snapshot, diff compares two snapshots, and restore_sql or
 * restore_statements writes the set_config calls for what changed. The parameter list below both
 * shapes the query and filters the rows.
 */
#include "corvabel/dsql/settings/session_settings.hpp"

#include <algorithm>
#include <array>

namespace corvabel::dsql::settings {

namespace {

// Names are lowercase because is_settable compares exactly, against names already lowered. The
// size must match the entries: a larger one would leave empty names at the end.
constexpr std::array<std::string_view, 30> kSettableParameters = {
    "application_name",
    "datestyle",
    "extra_float_digits",
    "intervalstyle",
    "timezone",
    "search_path",
    "dsql.enable_batched_nestloop",
    "disable_sync_create_index",
    "enable_async_append",
    "enable_bitmapscan",
    "enable_gathermerge",
    "enable_group_by_reordering",
    "enable_hashagg",
    "enable_hashjoin",
    "enable_incremental_sort",
    "enable_indexonlyscan",
    "enable_indexscan",
    "enable_material",
    "enable_memoize",
    "enable_mergejoin",
    "enable_nestloop",
    "enable_parallel_append",
    "enable_parallel_hash",
    "enable_partition_pruning",
    "enable_partitionwise_aggregate",
    "enable_partitionwise_join",
    "enable_presorted_aggregate",
    "enable_seqscan",
    "enable_sort",
    "enable_tidscan",
};

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_settable(std::string_view name) {
  return std::ranges::find(kSettableParameters, name) != kSettableParameters.end();
}

}  // namespace

std::span<const std::string_view> settable_parameters() { return kSettableParameters; }

// The second argument, true, makes current_setting return NULL for a parameter the server does not
// know instead of failing the whole query.
std::string read_settings_sql() {
  std::string values;
  for (const std::string_view name : kSettableParameters) {
    if (!values.empty()) values += ", ";
    values += "(" + quote_literal(name) + ")";
  }
  // Schema-qualified, like every call of the product's own: a function of the
  // same name earlier on the user's search_path never stands in.
  return "SELECT s.name, pg_catalog.current_setting(s.name, true) AS value FROM (VALUES " + values + ") AS s(name)";
}

// Column 0 is the name and column 1 the value. A row without a name is skipped, a missing value
// column counts as NULL, and the last row for a repeated name wins.
SettingsValues SettingsValues::from_rows(std::span<const TextRow> rows) {
  SettingsValues result;
  for (const TextRow& row : rows) {
    if (row.empty() || !row[0]) continue;
    std::string name = ascii_lower(*row[0]);
    if (!is_settable(name)) continue;
    std::optional<std::string> value = row.size() > 1 ? row[1] : std::nullopt;
    result.values.insert_or_assign(std::move(name), std::move(value));
  }
  return result;
}

// The result holds the current values, not the baseline ones. A baseline of UTC against a current
// Europe/Paris yields Europe/Paris; a NULL current value is left out.
SettingsToRestore diff(const SettingsValues& baseline, const SettingsValues& current) {
  SettingsToRestore changed;
  for (const auto& [name, value] : current.values) {
    if (!value) continue;
    const auto before = baseline.values.find(name);
    if (before == baseline.values.end() || !before->second || *before->second != *value) {
      changed.emplace(name, *value);
    }
  }
  return changed;
}

// The final false makes the setting last for the session rather than only for the current
// transaction.
std::string set_config_call(std::string_view name, std::string_view value) {
  return "pg_catalog.set_config(" + quote_literal(name) + ", " + quote_literal(value) + ", false)";
}

// All calls share one SELECT, so one rejected value fails them all; restore_statements gives each
// setting a statement of its own, paired with its name.
std::optional<std::string> restore_sql(const SettingsToRestore& settings) {
  if (settings.empty()) return std::nullopt;
  std::string calls;
  for (const auto& [name, value] : settings) {
    if (!calls.empty()) calls += ", ";
    calls += set_config_call(name, value);
  }
  return "SELECT " + calls;
}

std::vector<std::pair<std::string, std::string>> restore_statements(const SettingsToRestore& settings) {
  std::vector<std::pair<std::string, std::string>> statements;
  statements.reserve(settings.size());
  for (const auto& [name, value] : settings) {
    statements.emplace_back(name, "SELECT " + set_config_call(name, value));
  }
  return statements;
}

}  // namespace corvabel::dsql::settings
