#include "corvabel/dynamodb/strict_base64.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <platform/base/base64.hpp>

namespace corvabel::dynamodb {
namespace {

constexpr std::array<std::int8_t, 256> make_table() {
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::array<std::int8_t, 256> table{};
  for (auto& entry : table) entry = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr std::array<std::int8_t, 256> kTable = make_table();

}  // namespace

std::string encode_base64(std::string_view bytes) { return platform::base::base64_encode(bytes); }

std::expected<std::string, std::string> decode_base64(std::string_view text) {
  // The first character outside the alphabet and "=" is reported before
  // anything about length or padding, so a stray blank is named as such.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (kTable[byte] < 0 && byte != '=') return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", byte, i));
  }
  std::size_t symbols = text.size();
  while (symbols > 0 && text[symbols - 1] == '=') --symbols;
  const std::size_t padding = text.size() - symbols;
  if (text.substr(0, symbols).find('=') != std::string_view::npos) return std::unexpected("Invalid padding");
  if (symbols % 4 == 1) return std::unexpected(fmt::format("Invalid input length: {}", symbols));
  if (padding != (4 - symbols % 4) % 4) return std::unexpected("Invalid padding");

  std::string out;
  out.reserve(symbols / 4 * 3 + 2);
  std::uint32_t group = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    group = (group << 6) | static_cast<std::uint32_t>(kTable[static_cast<unsigned char>(text[i])]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((group >> bits) & 0xffU));
    }
  }
  // Set leftover bits would let two texts stand for the same bytes.
  if (bits > 0 && (group & ((1U << bits) - 1U)) != 0) {
    return std::unexpected(
        fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(text[symbols - 1]), symbols - 1));
  }
  return out;
}

}  // namespace corvabel::dynamodb
