#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace corvabel::dsql::decode {

// Decodes bytea in the server's hex format ("\x" then two hex digits per byte,
// either case). Failures: "bytea value is not in hex format (\x…); the legacy
// escape format is not supported", "invalid bytea hex text: Odd number of
// digits", "invalid bytea hex text: Invalid character 'g' at position 0".
[[nodiscard]] std::expected<std::string, std::string> decode_bytea_hex(std::string_view text);

// `text` between double quotes, with \" \\ \t \n \r \0 escaped and other
// non-printing characters as \u{hex}; bytes that are not UTF-8 as \x{hex}.
[[nodiscard]] std::string debug_quoted(std::string_view text);

}  // namespace corvabel::dsql::decode
