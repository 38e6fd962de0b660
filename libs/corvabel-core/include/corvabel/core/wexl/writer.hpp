#pragma once

// The canonical text of a request document and of a collection marker: one
// document always gives the same bytes, whatever layout it was read from.
// Fixed order of items and sections, known keys first in an order fixed per
// table, one string escaping, TOML 1.1 inline tables over lines (with a
// trailing comma) past 99 characters. The text is read back before it is
// returned, so every text returned reads back.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <platform/toml/value.hpp>

#include "corvabel/core/wexl/diagnostic.hpp"
#include "corvabel/core/wexl/document.hpp"
#include "corvabel/core/wexl/operation_kind.hpp"
#include "corvabel/core/wexl/value/value.hpp"

namespace corvabel::core::wexl::writer {

// What the writer knows of the keys of one table.
struct FreeKeys {};
struct KnownKeys {
  std::span<const std::string_view> keys;  // canonical order
};
struct OperationFields {
  OperationKind kind;
};
using KeyShape = std::variant<FreeKeys, KnownKeys, OperationFields>;

[[nodiscard]] std::expected<std::string, std::vector<Diagnostic>> write(const Document& document);

// The canonical text, and the document the writer read back from it when
// that is what reading the returned text without a path gives (the version
// line was not changed after the read): preparing a run then need not read
// the text a second time.
struct Written {
  std::string text;
  std::optional<Document> read_back;
};
[[nodiscard]] std::expected<Written, std::vector<Diagnostic>> write_read_back(const Document& document);
[[nodiscard]] std::expected<std::string, std::vector<Diagnostic>> write_marker(const value::Map& fields);

// ---- Building blocks ----------------------------------------------------------

// Entries in key order through the TOML conversion of values; the first
// failure, its field set to the entry's key.
[[nodiscard]] std::expected<platform::toml::Table, Diagnostic> to_table(const value::Map& map);
// Known keys by rank, then every other key in byte order.
[[nodiscard]] std::vector<const platform::toml::Entry*> ordered(const platform::toml::Table& table,
                                                                const KeyShape& shape);
[[nodiscard]] KeyShape child_shape(const KeyShape& shape, std::string_view key, const platform::toml::Value& value);

void section(std::string& out, const std::vector<std::string>& path, const platform::toml::Table& table,
             const KeyShape& shape);
void table_body(std::string& out, const std::vector<std::string>& path, const platform::toml::Table& table,
                const KeyShape& shape);
void assignment(std::string& out, std::string_view key, const platform::toml::Value& value, const KeyShape& shape);

[[nodiscard]] std::string format_value(const platform::toml::Value& value, const KeyShape& shape, std::size_t indent);
[[nodiscard]] std::string inline_value(const platform::toml::Value& value, const KeyShape& shape);
[[nodiscard]] std::string multiline_inline_table(const platform::toml::Table& table, const KeyShape& shape,
                                                 std::size_t indent);
[[nodiscard]] std::string key_string(std::string_view key);
[[nodiscard]] std::string basic_string(std::string_view text);
// The float's shortest round-trip digits without exponent, ".0" added when
// there is no point ("3.0", "-0.0").
[[nodiscard]] std::string float_text(double number);
[[nodiscard]] std::string canonical_version(std::string_view text, std::string_view version);

}  // namespace corvabel::core::wexl::writer
