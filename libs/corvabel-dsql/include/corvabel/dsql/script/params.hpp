#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvabel::dsql::script {

// Writes the values of positional parameters into SQL text, for display: each
// `Parameter` token $n with 1 <= n <= values.size() becomes the n-th value as
// a quoted literal (settings::quote_literal), or NULL for an absent value.
// References inside literals, quoted identifiers, dollar-quoted bodies and
// comments are not parameters and stay; so do $0 and out-of-range numbers.
// The values can only ever become literals: they never change the shape of
// the statement. Never fails.
std::string inline_parameters(std::string_view text, std::span<const std::optional<std::string>> values);

}  // namespace corvabel::dsql::script
