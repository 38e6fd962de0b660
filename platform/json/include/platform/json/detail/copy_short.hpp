#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace platform::json::detail {

// Copies `len` bytes. Names, numbers and most string values are short: they
// are copied with fixed-size moves the compiler keeps inline (overlapping when
// the length is not a power of two) instead of a call into memcpy.
[[gnu::always_inline]] inline void copy_short(char* to, const char* from, std::size_t len) noexcept {
  if (len >= 8 && len <= 16) {
    std::uint64_t head;
    std::uint64_t tail;
    std::memcpy(&head, from, 8);
    std::memcpy(&tail, from + len - 8, 8);
    std::memcpy(to, &head, 8);
    std::memcpy(to + len - 8, &tail, 8);
  } else if (len >= 4 && len < 8) {
    std::uint32_t head;
    std::uint32_t tail;
    std::memcpy(&head, from, 4);
    std::memcpy(&tail, from + len - 4, 4);
    std::memcpy(to, &head, 4);
    std::memcpy(to + len - 4, &tail, 4);
  } else if (len < 4) {
    for (std::size_t i = 0; i < len; ++i) to[i] = from[i];
  } else {
    std::memcpy(to, from, len);
  }
}

// Sets the empty string `out` to the `len` bytes at `from`. (The length the
// callback is given is not used: this standard library passes the grown
// capacity there, not the length asked for.)
[[gnu::always_inline]] inline void assign_short(std::string& out, const char* from, std::size_t len) {
  out.resize_and_overwrite(len, [from, len](char* to, std::size_t) noexcept {
    copy_short(to, from, len);
    return len;
  });
}

}  // namespace platform::json::detail
