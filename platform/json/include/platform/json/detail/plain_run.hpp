#pragma once

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace platform::json::detail {

// The end of the run of bytes that a JSON string holds as they are: the first
// '"', '\\' or control character at or after p (and, with StopHigh, the first
// byte of a multi-byte UTF-8 sequence, which the caller checks itself), or
// end. Sixteen bytes (with SSE2) or eight are tested at a time; a word of
// eight with any stop byte in it is then walked byte by byte, so a false
// alarm costs only that walk.
#if defined(__SSE2__)
// The stop bytes among the sixteen at p, one bit each, lowest first.
template <bool StopHigh>
inline unsigned stop_mask16(const char* p) noexcept {
  const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // A byte is at most 0x1F (unsigned) when the smaller of it and 0x1F is itself.
  const __m128i stop =
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, _mm_set1_epi8('"')), _mm_cmpeq_epi8(w, _mm_set1_epi8('\\'))),
                   _mm_cmpeq_epi8(_mm_min_epu8(w, _mm_set1_epi8(0x1F)), w));
  unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(stop));
  if constexpr (StopHigh) {
    mask |= static_cast<unsigned>(_mm_movemask_epi8(w));
  }
  return mask;
}
#endif

template <bool StopHigh>
inline const char* plain_run_end_narrow(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
  // Sixteen bytes at a time where the machine has SSE2 (every x86-64): the
  // first stop byte is found straight from the comparison mask.
  if (end - p >= 16) {
    do {
      if (const unsigned mask = stop_mask16<StopHigh>(p); mask != 0) return p + __builtin_ctz(mask);
      p += 16;
    } while (end - p >= 16);
    // The last few bytes of a run of sixteen or more: one load of its last
    // sixteen, the bytes already tested shifted out, rather than a walk.
    if (p == end) return end;
    const auto seen = static_cast<unsigned>(16 - (end - p));
    if (const unsigned mask = stop_mask16<StopHigh>(end - 16) >> seen; mask != 0) return p + __builtin_ctz(mask);
    return end;
  }
#endif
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

#if defined(__x86_64__) && defined(__GNUC__)
#define PLATFORM_JSON_WIDE_SCAN 1
// The same from p on, thirty-two bytes at a time where the processor has
// AVX2 (decided once, at run time).
template <bool StopHigh>
const char* plain_run_end_wide(const char* p, const char* end) noexcept;
#endif

// Most names and values end within sixteen bytes: those are found inline,
// and only a longer run goes on to the widest scan the processor has.
template <bool StopHigh>
[[gnu::always_inline]] inline const char* plain_run_end(const char* p, const char* end) noexcept {
#if defined(PLATFORM_JSON_WIDE_SCAN) && defined(__SSE2__)
  if (end - p >= 64) {
    if (const unsigned mask = stop_mask16<StopHigh>(p); mask != 0) return p + __builtin_ctz(mask);
    return plain_run_end_wide<StopHigh>(p + 16, end);
  }
#endif
  return plain_run_end_narrow<StopHigh>(p, end);
}

}  // namespace platform::json::detail
