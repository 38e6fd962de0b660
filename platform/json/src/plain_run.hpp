#pragma once

#include <cstdint>
#include <cstring>

namespace platform::json::detail {

// The end of the run of bytes that a JSON string holds as they are: the first
// '"', '\\' or control character at or after p (and, with StopHigh, the first
// byte of a multi-byte UTF-8 sequence, which the caller checks itself), or
// end. Eight bytes are tested at a time; a word with any stop byte in it is
// then walked byte by byte, so a false alarm costs only that walk.
template <bool StopHigh>
inline const char* plain_run_end(const char* p, const char* end) noexcept {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    const std::uint64_t quote = w ^ (ones * '"');
    const std::uint64_t backslash = w ^ (ones * '\\');
    std::uint64_t stop = ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) | ((w - ones * 0x20) & ~w);
    if constexpr (StopHigh) {
      stop |= w;
    }
    if ((stop & highs) != 0) break;
    p += 8;
  }
  for (; p != end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || (StopHigh && c >= 0x80)) return p;
  }
  return p;
}

}  // namespace platform::json::detail
