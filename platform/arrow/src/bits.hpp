// Bit helpers for validity and boolean buffers (bit i of byte i / 8, least
// significant bit first).
#pragma once

#include <cstdint>
#include <vector>

namespace platform::arrow::detail {

inline bool get_bit(const std::uint8_t* bits, std::int64_t i) noexcept { return (bits[i >> 3] >> (i & 7)) & 1; }

inline void set_bit(std::vector<std::uint8_t>& bits, std::int64_t i, bool value) {
  const auto byte = static_cast<std::size_t>(i >> 3);
  if (bits.size() <= byte) bits.resize(byte + 1, 0);
  if (value) {
    bits[byte] = static_cast<std::uint8_t>(bits[byte] | (1u << (i & 7)));
  } else {
    bits[byte] = static_cast<std::uint8_t>(bits[byte] & ~(1u << (i & 7)));
  }
}

inline std::int64_t bytes_for_bits(std::int64_t bits) noexcept { return (bits + 7) / 8; }

// Bits [offset, offset + length) of `src` copied to start at bit 0.
inline std::vector<std::uint8_t> copy_bits(const std::uint8_t* src, std::int64_t offset, std::int64_t length) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(bytes_for_bits(length)), 0);
  if ((offset & 7) == 0) {
    for (std::size_t b = 0; b < out.size(); ++b) out[b] = src[static_cast<std::size_t>(offset >> 3) + b];
    if (length & 7) out.back() = static_cast<std::uint8_t>(out.back() & ((1u << (length & 7)) - 1));
    return out;
  }
  for (std::int64_t i = 0; i < length; ++i) {
    if (get_bit(src, offset + i)) out[static_cast<std::size_t>(i >> 3)] |= static_cast<std::uint8_t>(1u << (i & 7));
  }
  return out;
}

}  // namespace platform::arrow::detail
