/*
 * Draws random bytes from OpenSSL, builds version 4 UUIDs from them and checks the text form of
 * UUIDs.
 */
#include "platform/base/random.hpp"

#include <openssl/rand.h>

#include <array>
#include <climits>
#include <cstdlib>

namespace platform::base {

// On failure the buffer may be partly filled and must not be used. An empty span succeeds at once.
std::expected<void, Error> random_bytes(std::span<std::byte> out) {
  // RAND_bytes takes an int count; fill larger buffers in slices.
  std::size_t done = 0;
  while (done < out.size()) {
    const std::size_t chunk = std::min<std::size_t>(out.size() - done, INT_MAX);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), static_cast<int>(chunk)) != 1) {
      return std::unexpected(Error{ErrorCode::other, "the secure random generator failed", 0});
    }
    done += chunk;
  }
  return {};
}

std::string uuid_v4() {
  std::array<std::byte, 16> bytes{};
  // There is no error to return here, so the process ends rather than hand out a predictable id.
  if (!random_bytes(bytes)) std::abort();
  bytes[6] = (bytes[6] & std::byte{0x0f}) | std::byte{0x40};  // version 4
  bytes[8] = (bytes[8] & std::byte{0x3f}) | std::byte{0x80};  // variant 10xx
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before these bytes give the 8-4-4-4-12 grouping: four bytes are eight digits, so the
    // first lands at index 8.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    const auto value = std::to_integer<unsigned>(bytes[i]);
    out.push_back(kHex[value >> 4]);
    out.push_back(kHex[value & 0x0f]);
  }
  return out;
}

// Checks the shape only: either letter case and any version or variant digit pass.
bool is_uuid(std::string_view text) noexcept {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace platform::base
