#pragma once

// PostgreSQL text values as request-document values: numbers keep their
// exact text (0.10 stays the decimal 0.10), JSON numbers too.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "corvabel/core/wexl/value/value.hpp"
#include "corvabel/dsql/decode/dsql_type.hpp"

namespace platform::json {
class Value;
}

namespace corvabel::dsql::decode::value {

// One cell of `type`; absent text is SQL NULL. Failures are message texts
// ("invalid int4 text \"x\": invalid digit found in string", …).
[[nodiscard]] std::expected<core::wexl::value::Value, std::string> decode_value(DsqlType type,
                                                                                std::optional<std::string_view> text);

// A parsed JSON value: integers that fit 64 bits as integers, every other
// number as a decimal of its text, objects as native maps. Never fails.
[[nodiscard]] core::wexl::value::Value json_value(const platform::json::Value& json);

}  // namespace corvabel::dsql::decode::value
