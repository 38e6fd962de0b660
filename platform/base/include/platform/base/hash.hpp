#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace platform::base {

using Sha1Digest = std::array<std::uint8_t, 20>;
using Sha256Digest = std::array<std::uint8_t, 32>;

// Digests of a byte string (OpenSSL 3 EVP). A failing digest engine aborts:
// it means a broken OpenSSL installation, not bad input.
[[nodiscard]] Sha1Digest sha1(std::string_view data);
[[nodiscard]] Sha256Digest sha256(std::string_view data);
[[nodiscard]] Sha256Digest hmac_sha256(std::string_view key, std::string_view data);

// The same, as lower-case hexadecimal text.
[[nodiscard]] std::string sha1_hex(std::string_view data);
[[nodiscard]] std::string sha256_hex(std::string_view data);
[[nodiscard]] std::string hmac_sha256_hex(std::string_view key, std::string_view data);

// Lower-case hexadecimal text of raw bytes.
[[nodiscard]] std::string hex_encode(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string hex_encode(std::string_view bytes);
// Decodes hexadecimal text of either case; refuses odd lengths and non-hex characters.
[[nodiscard]] std::expected<std::string, Error> hex_decode(std::string_view text);

// Compares in time that depends only on the lengths (for MACs and secrets).
[[nodiscard]] bool constant_time_equal(std::string_view a, std::string_view b) noexcept;

}  // namespace platform::base
