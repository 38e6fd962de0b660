#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace platform::base {

// Standard alphabet (RFC 4648 §4), always padded with "=".
[[nodiscard]] std::string base64_encode(std::string_view bytes);

// Strict decode of the standard alphabet: length a multiple of 4, padding
// only at the end and only as needed, no whitespace, no other characters, and
// unused trailing bits zero (so every input has exactly one valid text).
[[nodiscard]] std::expected<std::string, Error> base64_decode(std::string_view text);

// URL-safe alphabet (RFC 4648 §5, "-" and "_"); unpadded unless `pad` is set.
[[nodiscard]] std::string base64url_encode(std::string_view bytes, bool pad = false);

// Strict decode of the URL-safe alphabet. Padding is optional, but when
// present it must be exactly the padding the length needs; standard-alphabet
// "+" and "/" are refused, and unused trailing bits must be zero.
[[nodiscard]] std::expected<std::string, Error> base64url_decode(std::string_view text);

}  // namespace platform::base
