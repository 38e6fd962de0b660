#pragma once

// Carrying session settings (SET, set_config) over to a renewed connection:
// read the settable parameters, compare them with the connection's baseline,
// and replay the differences with set_config on the next connection.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvabel/dsql/settings/quote_literal.hpp"
#include "corvabel/dsql/settings/settings_values.hpp"

namespace corvabel::dsql::settings {

// Settings to restore: parameter name to value, in byte order of the name.
using SettingsToRestore = std::map<std::string, std::string>;

// The 30 parameters that are carried over, in their fixed order.
std::span<const std::string_view> settable_parameters();

// A simple query answering one row (name, value) per settable parameter; the
// value is NULL for a parameter the server does not know.
std::string read_settings_sql();

// The current values that are set and differ from (or are missing in) the
// baseline. Parameters missing from `current` are not reported.
SettingsToRestore diff(const SettingsValues& baseline, const SettingsValues& current);

// One SELECT restoring every setting; nothing for an empty set.
std::optional<std::string> restore_sql(const SettingsToRestore& settings);

// One SELECT per setting, paired with the parameter's name, in key order.
std::vector<std::pair<std::string, std::string>> restore_statements(const SettingsToRestore& settings);

// set_config(name, value, false): the setting lasts for the session, not just
// the current transaction.
std::string set_config_call(std::string_view name, std::string_view value);

}  // namespace corvabel::dsql::settings
