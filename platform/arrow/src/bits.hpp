// Bit helpers for validity and boolean buffers (bit i of byte i / 8, least
// significant bit first).
#pragma once

#include <cstdint>
#include <cstring>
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

// Bits [offset, offset + length) of `src` written to start at bit 0 of `out`,
// which holds bytes_for_bits(length) bytes; the bits after the last are zero.
inline void copy_bits_to(std::uint8_t* out, const std::uint8_t* src, std::int64_t offset, std::int64_t length) {
  const auto size = static_cast<std::size_t>(bytes_for_bits(length));
  if (size == 0) return;
  if ((offset & 7) == 0) {
    std::memcpy(out, src + static_cast<std::size_t>(offset >> 3), size);
    if (length & 7) out[size - 1] = static_cast<std::uint8_t>(out[size - 1] & ((1u << (length & 7)) - 1));
    return;
  }
  std::memset(out, 0, size);
  for (std::int64_t i = 0; i < length; ++i) {
    if (get_bit(src, offset + i)) out[static_cast<std::size_t>(i >> 3)] |= static_cast<std::uint8_t>(1u << (i & 7));
  }
}

// Bits [offset, offset + length) of `src` copied to start at bit 0.
inline std::vector<std::uint8_t> copy_bits(const std::uint8_t* src, std::int64_t offset, std::int64_t length) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(bytes_for_bits(length)), 0);
  copy_bits_to(out.data(), src, offset, length);
  return out;
}

}  // namespace platform::arrow::detail
