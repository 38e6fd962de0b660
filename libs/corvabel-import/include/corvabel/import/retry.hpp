#pragma once

// How long the import waits before it repeats a DynamoDB call that was
// throttled or left work unfinished, and the wait itself, cut short by a
// cancellation. The delay doubles per attempt up to 5 s; half of it is fixed
// and half random (equal jitter), so retries of many writers spread out.

#include <chrono>
#include <cstdint>
#include <memory>

#include <platform/async/cancellation_token.hpp>
#include <platform/async/task.hpp>

namespace corvabel::import {

using RetryDuration = std::chrono::nanoseconds;

// The base every back-off wait of the import starts from.
inline constexpr RetryDuration kBackoffBase = std::chrono::milliseconds(50);
// No wait is longer than this.
inline constexpr RetryDuration kMaxRetryDelay = std::chrono::seconds(5);

// d = min(base * 2^min(attempt, 16), 5 s); the result lies in [d/2, d]. A
// base whose product overflows counts as the cap; a negative base as zero.
[[nodiscard]] RetryDuration retry_delay(RetryDuration base, std::uint32_t attempt);

// Every wait of the import goes through one of these, so tests can stand in
// for the timer.
class RetrySleeper {
 public:
  virtual ~RetrySleeper() = default;
  [[nodiscard]] virtual platform::async::Task<void> sleep(RetryDuration delay) const = 0;
};

using RetrySleeperPtr = std::shared_ptr<const RetrySleeper>;

// Waits on the clock of the caller's runtime.
class TimerSleeper final : public RetrySleeper {
 public:
  [[nodiscard]] platform::async::Task<void> sleep(RetryDuration delay) const override;
};

enum class BackoffOutcome : std::uint8_t { completed, cancelled };

// Waits `retry_delay(50 ms, attempt)` unless `token` is cancelled first. The
// token is looked at first: a token cancelled before or during the wait (even
// one cancelled as the wait ran out) ends it as cancelled.
[[nodiscard]] platform::async::Task<BackoffOutcome> backoff(RetrySleeperPtr sleeper,
                                                            platform::async::CancellationToken token,
                                                            std::uint32_t attempt);

}  // namespace corvabel::import
