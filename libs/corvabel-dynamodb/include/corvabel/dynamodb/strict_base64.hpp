#pragma once

// Base64 of the table browser: the standard alphabet of RFC 4648 with "="
// padding, read strictly, with the decoder's own messages, which reach the
// user inside other messages:
//   "Invalid symbol {byte}, offset {offset}."       a character outside the alphabet
//   "Invalid last symbol {byte}, offset {offset}."  unused low bits of the last symbol set
//   "Invalid input length: {symbols}"               a symbol count no base64 text can have
//   "Invalid padding"                               padding missing, misplaced or too long

#include <expected>
#include <string>
#include <string_view>

namespace corvabel::dynamodb {

// Padded standard base64 of `bytes`.
[[nodiscard]] std::string encode_base64(std::string_view bytes);

// The bytes of `text`, or one of the messages above. Every byte string has
// exactly one text that decodes to it.
[[nodiscard]] std::expected<std::string, std::string> decode_base64(std::string_view text);

}  // namespace corvabel::dynamodb
