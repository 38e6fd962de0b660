/*
 * Checks retry_delay, which draws a jittered wait, and backoff, which waits through a RetrySleeper
 * unless its token is cancelled. The delay tests draw many times, since one random value proves
 * little. The backoff tests run on a ManualClock, so a timer fires when the test advances the
 * clock and real time plays no part. They wait for the timer to be registered before they cancel
 * or advance.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>

#include <corvabel/import/retry.hpp>
#include <platform/async/manual_clock.hpp>
#include <platform/async/runtime.hpp>

namespace {
using namespace corvabel::import;
using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// The whole is base times 2^attempt, capped at 5 s. For 50 ms, attempt 6 gives 3200 ms, while
// attempt 7 gives 6400 ms, cut to 5 s, so its half is 2500 ms. The int64 maximum as base shows
// that the doubling must not overflow before the cap applies.
TEST(ImportRetryDelay, LiesBetweenHalfAndWholeOfTheCappedDoubling) {
  struct Case {
    nanoseconds base;
    std::uint32_t attempt;
    nanoseconds low;
    nanoseconds high;
  };
  const Case cases[] = {
      {50ms, 0, 25ms, 50ms},     {50ms, 1, 50ms, 100ms},    {50ms, 2, 100ms, 200ms}, {50ms, 3, 200ms, 400ms},
      {50ms, 4, 400ms, 800ms},   {50ms, 5, 800ms, 1600ms},  {50ms, 6, 1600ms, 3200ms}, {50ms, 7, 2500ms, 5s},
      {50ms, 16, 2500ms, 5s},    {50ms, 17, 2500ms, 5s},    {50ms, 20, 2500ms, 5s},  {1ms, 0, 500us, 1ms},
      {1ms, 16, 2500ms, 5s},     {0ns, 0, 0ns, 0ns},        {0ns, 20, 0ns, 0ns},
      {nanoseconds(std::numeric_limits<std::int64_t>::max()), 0, 2500ms, 5s},
      {nanoseconds(std::numeric_limits<std::int64_t>::max()), 20, 2500ms, 5s},
      {3s, 1, 2500ms, 5s},  // 6 s capped at 5 s
      {1ns, 16, nanoseconds(32768), nanoseconds(65536)},
  };
  for (const Case& c : cases) {
    for (int draw = 0; draw < 50; ++draw) {
      const nanoseconds delay = retry_delay(c.base, c.attempt);
      EXPECT_GE(delay, c.low) << c.base.count() << " attempt " << c.attempt;
      EXPECT_LE(delay, c.high) << c.base.count() << " attempt " << c.attempt;
    }
  }
  // The exponent stops at 16: a tiny base shows it.
  for (int draw = 0; draw < 50; ++draw) EXPECT_LE(retry_delay(1ns, 1000), nanoseconds(65536));
}

TEST(ImportRetryDelay, IsJittered) {
  // Equal jitter: 200 draws of 25-50 ms are not all one value.
  const nanoseconds first = retry_delay(50ms, 0);
  bool differs = false;
  for (int draw = 0; draw < 200 && !differs; ++draw) differs = retry_delay(50ms, 0) != first;
  EXPECT_TRUE(differs);
}

// Turns a JoinHandle into a Task that block_on can run; value() insists that the spawned task
// ended with a result.
platform::async::Task<BackoffOutcome> joined(platform::async::JoinHandle<BackoffOutcome> handle) {
  auto outcome = co_await handle;
  co_return outcome.value();
}

// Waits on a token of its own that nothing cancels, so a backoff that reached it would hang. The
// count is mutable because sleep is const.
class NeverSleeper final : public RetrySleeper {
 public:
  platform::async::Task<void> sleep(RetryDuration) const override {
    ++calls;
    const platform::async::CancellationToken never;
    co_await never.cancelled();
  }
  mutable int calls = 0;
};

TEST(ImportBackoff, ACancelledTokenEndsItBeforeOrDuringTheWait) {
  auto clock = std::make_shared<platform::async::ManualClock>();
  platform::async::Runtime runtime{{.worker_threads = 1, .clock = clock}};

  auto never = std::make_shared<NeverSleeper>();
  platform::async::CancellationToken cancelled;
  cancelled.cancel();
  EXPECT_EQ(runtime.block_on(backoff(never, cancelled, 0)).value(), BackoffOutcome::cancelled);
  EXPECT_EQ(never->calls, 0);

  // On the timer: the task waits until the token goes.
  platform::async::CancellationToken token;
  // The clock stands still here, so the cancel alone can end the wait. Without wait_for_timers the
  // cancel could come before the sleep, which is the case already tested above.
  auto waiting = runtime.spawn(backoff(std::make_shared<TimerSleeper>(), token, 7));
  ASSERT_TRUE(clock->wait_for_timers(1));
  token.cancel();
  EXPECT_EQ(runtime.block_on(joined(std::move(waiting))).value(), BackoffOutcome::cancelled);

  // Unhindered, it ends once the clock passes the longest wait of attempt 0.
  platform::async::CancellationToken free;
  auto sleeping = runtime.spawn(backoff(std::make_shared<TimerSleeper>(), free, 0));
  ASSERT_TRUE(clock->wait_for_timers(1));
  clock->advance(50ms);
  EXPECT_EQ(runtime.block_on(joined(std::move(sleeping))).value(), BackoffOutcome::completed);
}

}  // namespace
