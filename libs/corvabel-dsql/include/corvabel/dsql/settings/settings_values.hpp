#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvabel::dsql::settings {

// A row of the settings query as text columns, absent for SQL NULL.
using TextRow = std::vector<std::optional<std::string>>;

// Values of the settable parameters read from one connection, by lower-case
// name in byte order. A value is absent when the server reported NULL, i.e.
// it does not know the parameter.
struct SettingsValues {
  std::map<std::string, std::optional<std::string>> values;

  // From the rows of read_settings_sql (name, value): names are lower-cased
  // (ASCII); rows without a name or naming no settable parameter are dropped;
  // a later row replaces an earlier one of the same name.
  static SettingsValues from_rows(std::span<const TextRow> rows);

  bool operator==(const SettingsValues&) const = default;
};

}  // namespace corvabel::dsql::settings
