// UTF-8 checks shared by the codec, the rows and the error records.
#pragma once

#include <string>
#include <string_view>

namespace sqlwire::detail {

bool is_valid_utf8(std::string_view bytes);
// The text with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Rust-style quoted debug form: "..." with quotes, backslashes and control
// characters escaped.
std::string debug_quote(std::string_view text);

}  // namespace sqlwire::detail
