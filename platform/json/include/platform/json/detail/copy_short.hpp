#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace platform::json::detail {

// A string's storage never has room for fewer characters than an empty
// string's inline buffer, so when that is fifteen (and its terminator), any
// string has sixteen bytes that can be read, or written before it is sized,
// at data(): known once here rather than asked of every string.
inline constexpr bool strings_hold_sixteen = std::string().capacity() >= 15;

// The first and the last sizeof(Word) bytes of `len` (between one and two
// words), which together cover all of them.
template <class Word>
[[gnu::always_inline]] inline void copy_ends(char* to, const char* from, std::size_t len) noexcept {
  Word head;
  Word tail;
  std::memcpy(&head, from, sizeof(Word));
  std::memcpy(&tail, from + len - sizeof(Word), sizeof(Word));
  std::memcpy(to, &head, sizeof(Word));
  std::memcpy(to + len - sizeof(Word), &tail, sizeof(Word));
}

// Copies `len` bytes. Names, numbers and most string values are short: they
// are copied with fixed-size moves the compiler keeps inline (overlapping when
// the length is not a power of two) instead of a call into memcpy.
[[gnu::always_inline]] inline void copy_short(char* to, const char* from, std::size_t len) noexcept {
  if (len >= 8 && len <= 16) {
    copy_ends<std::uint64_t>(to, from, len);
  } else if (len >= 4 && len < 8) {
    copy_ends<std::uint32_t>(to, from, len);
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
