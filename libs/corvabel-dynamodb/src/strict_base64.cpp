#include "corvabel/dynamodb/strict_base64.hpp"

#include <fmt/format.h>

#include <platform/base/base64.hpp>
#include <utility>

namespace corvabel::dynamodb {
namespace {

bool is_symbol(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Names the fault of a text the strict decoder refused. The first character
// outside the alphabet and "=" is reported before anything about length or
// padding, so a stray blank is named as such.
std::string describe_fault(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (!is_symbol(byte) && byte != '=') return fmt::format("Invalid symbol {}, offset {}.", byte, i);
  }
  std::size_t symbols = text.size();
  while (symbols > 0 && text[symbols - 1] == '=') --symbols;
  const std::size_t padding = text.size() - symbols;
  if (text.substr(0, symbols).find('=') != std::string_view::npos) return "Invalid padding";
  if (symbols % 4 == 1) return fmt::format("Invalid input length: {}", symbols);
  if (padding != (4 - symbols % 4) % 4) return "Invalid padding";
  // All that is left: set leftover bits, which would let two texts stand for
  // the same bytes.
  return fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(text[symbols - 1]), symbols - 1);
}

}  // namespace

std::string encode_base64(std::string_view bytes) { return platform::base::base64_encode(bytes); }

std::expected<std::string, std::string> decode_base64(std::string_view text) {
  auto bytes = platform::base::base64_decode(text);
  if (!bytes) return std::unexpected(describe_fault(text));
  return std::move(*bytes);
}

}  // namespace corvabel::dynamodb
