#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "corvabel/dsql/decode/dsql_type.hpp"

namespace corvabel::dsql::decode::arrow {

// One parsed value: null, a 16/32/64-bit integer, a 32/64-bit float, a
// boolean, bytes (decoded bytea) or a text borrowed from the row.
using Cell = std::variant<std::monostate, std::int16_t, std::int32_t, std::int64_t, float, double, bool, std::string,
                          std::string_view>;

// Parses one cell by its column's decode type; an absent text (NULL) is the
// null cell. A failure is "invalid {type} text {quoted text}: {reason}", or
// for bytea the decoder's own message.
[[nodiscard]] std::expected<Cell, std::string> parse_cell(DsqlType type, std::optional<std::string_view> text);

}  // namespace corvabel::dsql::decode::arrow
