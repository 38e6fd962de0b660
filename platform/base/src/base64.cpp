/*
 * Turns bytes into base64 text and back, in the standard alphabet and the URL-safe one. Both
 * encoders share one loop and differ in alphabet and padding. Both decoders first judge and strip
 * the trailing "=" by their own rule, then hand the rest to decode_unpadded, which looks each
 * character up in a table built at compile time. Decoding is strict: in a given alphabet a byte
 * string has one accepted unpadded spelling, and failures come back as invalid_input errors.
 */
#include "platform/base/base64.hpp"

#include <array>
#include <cstdint>

namespace platform::base {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using DecodeTable = std::array<std::int8_t, 256>;

// Inverts an alphabet: a character's entry is its 6-bit value, and -1 marks the rest, "=" and
// white space included. In the standard table 'A' gives 0 and '/' gives 63.
constexpr DecodeTable make_table(std::string_view alphabet) {
  DecodeTable table{};
  for (auto& entry : table) entry = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}

constexpr DecodeTable kStandardTable = make_table(kStandard);
constexpr DecodeTable kUrlTable = make_table(kUrl);

Error invalid(const char* message) { return Error{ErrorCode::invalid_input, message, 0}; }

std::string encode(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  // Four characters for every started group of three bytes: 4 bytes reserve (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Goes through unsigned char first: where char is signed, a byte from 0x80 up would sign-extend
  // and overwrite its neighbours in the group.
  const auto byte = [&](std::size_t at) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out.push_back(alphabet[(group >> 18) & 63]);
    out.push_back(alphabet[(group >> 12) & 63]);
    out.push_back(alphabet[(group >> 6) & 63]);
    out.push_back(alphabet[group & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // One byte spreads over two characters, the low four bits of the second being zero: "M" (0x4D)
    // gives 19 and 16, so "TQ".
    const std::uint32_t group = byte(i) << 16;
    out.push_back(alphabet[(group >> 18) & 63]);
    out.push_back(alphabet[(group >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    const std::uint32_t group = (byte(i) << 16) | (byte(i + 1) << 8);
    out.push_back(alphabet[(group >> 18) & 63]);
    out.push_back(alphabet[(group >> 12) & 63]);
    out.push_back(alphabet[(group >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

// Decodes `text` whose padding has already been checked and stripped.
std::expected<std::string, Error> decode_unpadded(std::string_view text, const DecodeTable& table) {
  const std::size_t rest = text.size() % 4;
  // A single leftover character carries 6 bits, too few for a byte.
  if (rest == 1) return std::unexpected(invalid("invalid base64: impossible length"));
  const std::size_t groups = text.size() / 4;
  std::string out;
  // Two leftover characters add one byte, three add two. The buffer gets its final size here
  // because the code below writes through a raw pointer.
  out.resize(groups * 3 + (rest == 0 ? 0 : rest - 1));
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  auto value = [&](std::size_t i) { return static_cast<std::int32_t>(table[in[i]]); };
  // Four characters to three bytes at a time; any invalid character makes
  // one of the four negative.
  for (std::size_t g = 0; g < groups; ++g, in += 4, o += 3) {
    const std::int32_t a = value(0), b = value(1), c = value(2), d = value(3);
    if ((a | b | c | d) < 0) return std::unexpected(invalid("invalid base64: unexpected character"));
    const auto bits = static_cast<std::uint32_t>((a << 18) | (b << 12) | (c << 6) | d);
    o[0] = static_cast<unsigned char>(bits >> 16);
    o[1] = static_cast<unsigned char>(bits >> 8);
    o[2] = static_cast<unsigned char>(bits);
  }
  if (rest == 0) return out;
  // The last two or three characters: one or two bytes, and leftover bits
  // that must be zero, or two texts would decode to the same bytes.
  const std::int32_t a = value(0), b = value(1), c = rest == 3 ? value(2) : 0;
  if ((a | b | c) < 0) return std::unexpected(invalid("invalid base64: unexpected character"));
  const auto bits = static_cast<std::uint32_t>((a << 12) | (b << 6) | c);
  o[0] = static_cast<unsigned char>(bits >> 10);
  if (rest == 3) o[1] = static_cast<unsigned char>(bits >> 2);
  // Three characters make 18 bits, two bytes and 2 spare bits. With two, c is 0 and the 4 spare
  // bits sit at bits 6 to 9: "TR" leaves 1 there and is refused, while "TQ" decodes to "M".
  const std::uint32_t leftover = rest == 3 ? bits & 0x3u : (bits >> 6) & 0xFu;
  if (leftover != 0) return std::unexpected(invalid("invalid base64: non-zero trailing bits"));
  return out;
}

std::size_t padding_count(std::string_view text) {
  std::size_t count = 0;
  while (count < text.size() && text[text.size() - 1 - count] == '=') ++count;
  return count;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandard, true); }

std::string base64url_encode(std::string_view bytes, bool pad) { return encode(bytes, kUrl, pad); }

std::expected<std::string, Error> base64_decode(std::string_view text) {
  // Padding is mandatory here: "TQ==" is accepted and "TQ" refused. Empty text passes and decodes
  // to an empty string.
  if (text.size() % 4 != 0) return std::unexpected(invalid("invalid base64: length is not a multiple of 4"));
  const std::size_t pad = padding_count(text);
  if (pad > 2) return std::unexpected(invalid("invalid base64: bad padding"));
  return decode_unpadded(text.substr(0, text.size() - pad), kStandardTable);
}

// Padding is optional here: "TQ" and "TQ==" both give "M", but "TQ=" is refused, as its length of
// 3 is no multiple of 4.
std::expected<std::string, Error> base64url_decode(std::string_view text) {
  const std::size_t pad = padding_count(text);
  if (pad > 0) {
    // Present padding must be exactly what completes the last group.
    if (text.size() % 4 != 0 || pad > 2) return std::unexpected(invalid("invalid base64: bad padding"));
  }
  return decode_unpadded(text.substr(0, text.size() - pad), kUrlTable);
}

}  // namespace platform::base
