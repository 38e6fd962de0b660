/*
 * Computes jittered exponential delays and waits them out under a cancellation token. `backoff`
 * takes its length from `retry_delay` and hands it to the sleeper, racing that sleep against the
 * token. The random part comes from a generator kept per thread, so callers on different threads
 * share no generator state and need no lock.
 */
#include "corvabel/import/retry.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <random>
#include <span>

#include <platform/async/select.hpp>
#include <platform/async/sleep.hpp>
#include <platform/base/random.hpp>

namespace corvabel::import {

namespace {
namespace retry_detail {

constexpr std::uint32_t kMaxExponent = 16;

// One generator per thread, seeded once from the system's secure source.
std::uint64_t next_random() {
  thread_local std::mt19937_64 generator = [] {
    std::array<std::byte, sizeof(std::uint64_t)> seed_bytes{};
    std::uint64_t seed = 0;
    if (platform::base::random_bytes(std::span<std::byte>(seed_bytes))) {
      for (std::byte b : seed_bytes) seed = (seed << 8U) | static_cast<std::uint64_t>(b);
    } else {
      seed = static_cast<std::uint64_t>(std::random_device{}());
    }
    return std::mt19937_64(seed);
  }();
  return generator();
}

// Uniform in [0, 1) with 53 bits of resolution.
double unit_fraction() {
  constexpr double kTwoTo53 = 9007199254740992.0;
  // The top 53 bits reach 2^53 - 1 at most, which a double holds exactly, so the quotient stays
  // below 1.
  return static_cast<double>(next_random() >> 11U) / kTwoTo53;
}

}  // namespace retry_detail
}  // namespace

// The result lies between half of d and d, where d is base * 2^attempt held to the cap. With a
// base of 100 ms, attempt 3 and a higher cap, d is 800 ms and the delay falls between 400 and 800
// ms. A negative base counts as 0 and gives no delay.
RetryDuration retry_delay(RetryDuration base, std::uint32_t attempt) {
  const std::uint32_t exponent = std::min(attempt, retry_detail::kMaxExponent);
  const std::int64_t base_ns = std::max<std::int64_t>(base.count(), 0);
  const std::int64_t cap_ns = kMaxRetryDelay.count();
  // base * 2^k above the cap (or beyond the type) is the cap.
  const std::int64_t d_ns = base_ns > (cap_ns >> exponent) ? cap_ns : std::min(base_ns << exponent, cap_ns);
  // Halved exactly over seconds and nanoseconds.
  const std::int64_t seconds = d_ns / 1'000'000'000;
  const std::int64_t nanos = d_ns % 1'000'000'000;
  // For 1.5 s this is 0 + 250 ms + 500 ms = 750 ms: the half second that integer division drops
  // from an odd count is added back.
  const std::int64_t half_ns = (seconds / 2) * 1'000'000'000 + nanos / 2 + ((seconds % 2) != 0 ? 500'000'000 : 0);
  const double half_seconds = static_cast<double>(half_ns) / 1e9;
  const double jitter_seconds = half_seconds * retry_detail::unit_fraction();
  const auto jitter_ns = static_cast<std::int64_t>(std::llround(jitter_seconds * 1e9));
  return RetryDuration(half_ns + jitter_ns);
}

platform::async::Task<void> TimerSleeper::sleep(RetryDuration delay) const {
  auto pause = platform::async::sleep(std::chrono::duration_cast<platform::async::Duration>(delay));
  co_await pause;
}

platform::async::Task<BackoffOutcome> backoff(RetrySleeperPtr sleeper, platform::async::CancellationToken token,
                                              std::uint32_t attempt) {
  if (token.is_cancelled()) co_return BackoffOutcome::cancelled;
  const RetryDuration delay = retry_delay(kBackoffBase, attempt);
  auto waiting = sleeper->sleep(delay);
  auto race = platform::async::select(token.cancelled(), std::move(waiting));
  auto won = co_await std::move(race);
  // The token is asked again because it may have fired just as the sleep won the race;
  // cancellation takes precedence.
  if (won.index() == 0 || token.is_cancelled()) co_return BackoffOutcome::cancelled;
  co_return BackoffOutcome::completed;
}

}  // namespace corvabel::import
