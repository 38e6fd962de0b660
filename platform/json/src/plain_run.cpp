/*
 * Finds where a run of plain JSON string bytes ends, 32 bytes per step when the processor has AVX2
 * and through the narrow scan otherwise. The choice is made at run time, so AVX2 instructions stay
 * inside the one function compiled for that target.
 */
#include <platform/json/detail/plain_run.hpp>

#if defined(PLATFORM_JSON_WIDE_SCAN)

#include <immintrin.h>

namespace platform::json::detail {

namespace {

template <bool StopHigh>
[[gnu::target("avx2")]] const char* run_end_avx2(const char* p, const char* end) noexcept {
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i last_control = _mm256_set1_epi8(0x1F);
  while (end - p >= 32) {
    const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    // A byte is at most 0x1F (unsigned) when the smaller of it and 0x1F is itself.
    const __m256i stop = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(w, quote), _mm256_cmpeq_epi8(w, backslash)),
                                         _mm256_cmpeq_epi8(_mm256_min_epu8(w, last_control), w));
    unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(stop));
    if constexpr (StopHigh) {
      // movemask gathers each byte's top bit, which is set exactly for bytes of 0x80 and above.
      mask |= static_cast<unsigned>(_mm256_movemask_epi8(w));
    }
    // Bit i stands for p + i, so the lowest set bit is the first stop: 0b1000 gives p + 3.
    // __builtin_ctz(0) is undefined, hence the test.
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 32;
  }
  return plain_run_end_narrow<StopHigh>(p, end);
}

bool has_avx2() noexcept {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

}  // namespace

template <bool StopHigh>
const char* plain_run_end_wide(const char* p, const char* end) noexcept {
  return has_avx2() ? run_end_avx2<StopHigh>(p, end) : plain_run_end_narrow<StopHigh>(p, end);
}

template const char* plain_run_end_wide<false>(const char*, const char*) noexcept;
template const char* plain_run_end_wide<true>(const char*, const char*) noexcept;

}  // namespace platform::json::detail

#endif
