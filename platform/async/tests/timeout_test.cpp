/*
 * Tests timeout and sleep, mostly on a ManualClock that moves only when a test advances it, so
 * deadlines are met exactly and without real waiting. The usual path is to spawn a task, wait
 * until its timer is registered, move the clock, then join the task to read its result. One last
 * test uses the real clock.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "test_support.hpp"

namespace platform::async {
namespace {

using namespace std::chrono_literals;
using testing::join;

// Holds a plain pointer, so the Notify must live until this task has ended.
Task<std::expected<void, Error>> notified_within(Notify* notify, Duration limit) {
  auto woken = notify->notified();
  auto limited = timeout(limit, std::move(woken));
  std::expected<void, Error> result = co_await std::move(limited);
  co_return result;
}

struct ManualRuntime : ::testing::Test {
  // Declared before `rt`, whose initializer reads it. Test and runtime share this one clock.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  Runtime rt{{.worker_threads = 2, .clock = clock}};
};

TEST_F(ManualRuntime, TimeoutElapsesOnlyWhenTheClockReachesTheDeadline) {
  Notify never;
  JoinHandle<std::expected<void, Error>> waiter = rt.spawn(notified_within(&never, 5s));
  // The task starts on a worker thread. Advancing before its timer exists would make the 5s count
  // from a later time, and the steps below would fall short of the deadline.
  ASSERT_TRUE(clock->wait_for_timers(1));
  clock->advance(4s);
  EXPECT_FALSE(waiter.is_finished());
  clock->advance(1s);
  // The first value() unwraps block_on, the second the join, which leaves the result of the
  // timeout itself.
  std::expected<void, Error> result = rt.block_on(join(std::move(waiter))).value().value();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, ErrorCode::timed_out);
  EXPECT_EQ(result.error().message(), "deadline has elapsed");
}

TEST_F(ManualRuntime, OperationFinishingFirstCancelsTheTimer) {
  Notify notify;
  JoinHandle<std::expected<void, Error>> waiter = rt.spawn(notified_within(&notify, 5s));
  ASSERT_TRUE(clock->wait_for_timers(1));
  notify.notify_one();
  EXPECT_TRUE(rt.block_on(join(std::move(waiter))).value().value().has_value());
  // The clock never moved, so the timer can only have gone by being cancelled, not by expiring.
  EXPECT_EQ(clock->pending_timers(), 0u);
}

// At a zero limit both branches are ready at once: the operation is looked at first.
TEST_F(ManualRuntime, ReadyOperationBeatsAnElapsedDeadline) {
  Notify ready, never;
  // Sent before anyone waits, so the notification has to be kept for the later notified() call.
  ready.notify_one();
  EXPECT_TRUE(rt.block_on(notified_within(&ready, 0s)).value().has_value());
  EXPECT_EQ(rt.block_on(notified_within(&never, 0s)).value().error().code, ErrorCode::timed_out);
}

Task<Duration> sleep_for(Duration length) {
  TimePoint start = now();
  co_await sleep(length);
  co_return now() - start;
}

TEST_F(ManualRuntime, SleepEndsWhenTheClockIsAdvancedPastIt) {
  EXPECT_FALSE(clock->next_deadline());
  const TimePoint start = clock->now();
  JoinHandle<Duration> sleeper = rt.spawn(sleep_for(30s));
  ASSERT_TRUE(clock->wait_for_timers(1));
  EXPECT_EQ(clock->next_deadline(), start + 30s);
  clock->advance(29s);
  EXPECT_FALSE(sleeper.is_finished());
  clock->advance(2s);
  // The clock goes from 29s straight to 31s, past the deadline at 30s, and the sleeper measures
  // the time it wakes at: 31s, not 30s.
  EXPECT_EQ(rt.block_on(join(std::move(sleeper))).value().value(), 31s);
}

TEST(RealClockTest, ShortSleepEnds) {
  Runtime rt({.worker_threads = 2});
  // Only a lower bound is checked, as real scheduling may add delay.
  EXPECT_GE(rt.block_on(sleep_for(2ms)).value(), 2ms);
}

}  // namespace
}  // namespace platform::async
