#pragma once

#include <string_view>

namespace corvabel::sql_results::text_space {

// `s` without the Unicode white space (the White_Space property) at either end.
[[nodiscard]] std::string_view trim_unicode_space(std::string_view s) noexcept;

}  // namespace corvabel::sql_results::text_space
