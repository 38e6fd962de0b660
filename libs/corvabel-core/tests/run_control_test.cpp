/*
 * Checks how a run and the operations started from it come to an end, by deadline or by cancel,
 * and how progress and diagnostic results are kept. Time moves only when a test advances the
 * manual clock, so terminations can be compared by exact instant, reason and origin. The origin
 * flag tells an operation's own end from one passed down by the run. Tests that wait go through a
 * runtime with two worker threads and collect the outcome with block_on.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include <platform/async/manual_clock.hpp>
#include <platform/async/runtime.hpp>

#include "corvabel/core/wexl/control/run_control.hpp"

namespace corvabel::core::wexl::control {
namespace {

namespace async = platform::async;
using std::chrono::seconds;

// The clock must be declared first: members are initialised in declaration order, and both the
// runtime and the run take it. Sharing one clock keeps timers and deadlines on the same time.
struct Harness {
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  async::Runtime runtime{async::RuntimeOptions{.worker_threads = 2, .clock = clock}};
  RunControl run{clock};
};

// Awaits a spawned task from the test thread (through block_on).
template <class T>
async::Task<T> join(async::JoinHandle<T> handle) {
  // The handle is a by-value parameter, so the coroutine frame owns it while suspended here.
  std::expected<T, async::Error> result = co_await handle;
  co_return std::move(*result);
}

Termination deadline_at(TimePoint at, bool from_operation) {
  return Termination{at, TerminationReason::deadline_expired, from_operation};
}
Termination cancel_at(TimePoint at, bool from_operation) {
  return Termination{at, TerminationReason::cancelled, from_operation};
}

TEST(RunControl, ZeroTimeoutExpiresAtTheStartInstant) {
  Harness h;
  // The deadline equals the start instant and the clock never moves, so a deadline counts as
  // reached at equality, not just after it.
  const TimePoint started = h.run.start_request(Duration::zero());
  EXPECT_EQ(h.run.termination(), deadline_at(started, false));
}

TEST(RunControl, OnlyTheFirstStartCounts) {
  Harness h;
  const TimePoint first = h.run.start_request(seconds(5));
  h.clock->advance(seconds(1));
  // The second call returns the first instant and its 60 seconds are ignored: 1 + 4 seconds reach
  // the original limit of 5.
  EXPECT_EQ(h.run.start_request(seconds(60)), first);
  h.clock->advance(seconds(4));
  EXPECT_EQ(h.run.termination(), deadline_at(first + seconds(5), false));
}

TEST(RunControl, UnseenDeadlineWinsOverALaterCancel) {
  Harness h;
  const TimePoint started = h.run.start_request(seconds(1));
  h.clock->advance(seconds(3));
  // The cancel comes at 3 seconds but the deadline passed at 1. Nothing asked for the termination
  // in between, and the earlier instant is still the one reported.
  h.run.cancel_request();
  EXPECT_EQ(h.run.termination(), deadline_at(started + seconds(1), false));
}

TEST(RunControl, CancelBeforeStartReachesEveryLaterOperation) {
  Harness h;
  const TimePoint cancelled = h.clock->now();
  h.run.cancel_request();
  h.clock->advance(seconds(1));
  // Starting after a cancel does not clear it, and the recorded instant stays that of the cancel,
  // one second before this start.
  h.run.start_request(std::nullopt);
  EXPECT_EQ(h.run.termination(), cancel_at(cancelled, false));
  EXPECT_EQ(h.run.start_operation(std::nullopt).checkpoint(), std::unexpected(cancel_at(cancelled, false)));
}

TEST(RunControl, OperationCancelReachesOnlyALiveOperation) {
  Harness h;
  h.run.cancel_operation();  // nothing started yet: nothing remembered
  EXPECT_TRUE(h.run.start_operation(std::nullopt).checkpoint());

  // Kept in a variable so that it is alive when the cancel arrives; the control in the statement
  // above was a temporary and is already gone.
  OperationControl first = h.run.start_operation(std::nullopt);
  h.run.cancel_operation();
  EXPECT_EQ(first.termination(), cancel_at(h.clock->now(), true));
  EXPECT_FALSE(h.run.termination());
  // An operation started after the cancel is unaffected, even while the cancelled one still
  // exists.
  EXPECT_TRUE(h.run.start_operation(std::nullopt).checkpoint());
}

// The merge rule: the earliest instant wins, the request's on a tie, and a
// recorded termination is only ever replaced by an earlier one.
TEST(RunControl, MergeKeepsTheEarliestTermination) {
  {
    Harness h;  // equal instants: the request's deadline
    const TimePoint started = h.run.start_request(seconds(2));
    OperationControl op = h.run.start_operation(seconds(2));
    h.clock->advance(seconds(2));
    EXPECT_EQ(op.termination(), deadline_at(started + seconds(2), false));
  }
  {
    Harness h;  // the operation's deadline passed unnoticed before the run's cancel
    h.run.start_request(std::nullopt);
    OperationControl op = h.run.start_operation(seconds(1));
    h.clock->advance(seconds(3));
    h.run.cancel_request();
    // Now is 3 seconds after the start, so two seconds back is the operation's deadline at 1.
    EXPECT_EQ(op.termination(), deadline_at(h.clock->now() - seconds(2), true));
  }
  {
    Harness h;  // a recorded cancel is replaced by an earlier unseen deadline
    h.run.start_request(std::nullopt);
    OperationControl op = h.run.start_operation(seconds(1));
    h.clock->advance(seconds(2));
    const TimePoint deadline = h.clock->now() - seconds(1);
    h.run.cancel_request();
    // The run reports its own cancel at 2 seconds; the deadline at 1 belongs to the operation and
    // does not travel upwards.
    EXPECT_EQ(h.run.termination(), cancel_at(h.clock->now(), false));
    EXPECT_EQ(op.termination(), deadline_at(deadline, true));
    h.clock->advance(seconds(1));
    // A cancel at 3 seconds is later than the recorded deadline at 1, so it changes nothing.
    op.cancel();
    EXPECT_EQ(op.termination(), deadline_at(deadline, true));
  }
}

// Finishes without suspending, so a termination cannot win merely by interrupting it.
async::Task<int> finished_computation() { co_return 7; }

TEST(RunControl, RunOfAFinishedComputationGivesTheTermination) {
  Harness h;
  OperationControl op = h.run.start_operation(std::nullopt);
  EXPECT_EQ(h.runtime.block_on(op.run(finished_computation())).value(), 7);
  op.cancel();
  auto result = h.runtime.block_on(op.run(finished_computation()));
  // There are two layers: the outer result is the runtime's, the inner one the operation's. The
  // computation could have given 7, yet the termination replaces it.
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, std::unexpected(cancel_at(h.clock->now(), true)));
}

TEST(RunControl, SleepEndsAtTheEarlierOperationDeadline) {
  Harness h;
  h.run.start_request(std::nullopt);
  OperationControl op = h.run.start_operation(seconds(1));
  const TimePoint deadline = h.clock->now() + seconds(1);
  auto sleeping = h.runtime.spawn(op.sleep(seconds(10)));
  // The sleep's own timer and the wait for the deadline.
  ASSERT_TRUE(h.clock->wait_for_timers(2));
  h.clock->advance(seconds(1));
  auto slept = h.runtime.block_on(join(std::move(sleeping)));
  ASSERT_TRUE(slept.has_value());
  EXPECT_EQ(*slept, std::unexpected(deadline_at(deadline, true)));
}

TEST(RunControl, WaitersWakeOnACancelFromAnotherThread) {
  Harness h;
  h.run.start_request(std::nullopt);
  OperationControl op = h.run.start_operation(std::nullopt);
  auto operation_end = h.runtime.spawn(op.cancelled());
  auto run_end = h.runtime.spawn(h.run.cancelled());
  // Either waiter may or may not be waiting yet when this runs, and both orders must give the same
  // result. The clock stands still, so the instant read next equals that of the cancel.
  h.run.cancel_request();
  const Termination expected = cancel_at(h.clock->now(), false);
  EXPECT_EQ(h.runtime.block_on(join(std::move(operation_end))).value(), expected);
  EXPECT_EQ(h.runtime.block_on(join(std::move(run_end))).value(), expected);
}

TEST(RunControl, ProgressCountsLastUntilTheNextPublish) {
  Harness h;
  EXPECT_EQ(h.run.progress(), RunProgress{});
  OperationControl op = h.run.start_operation(std::nullopt);
  auto receiver = h.run.subscribe_progress();
  op.report_items(3, 10);
  EXPECT_TRUE(receiver.has_changed());
  EXPECT_EQ(receiver.borrow_and_update().current_items, (ItemProgress{3, 10}));
  // Publishing replaces the whole progress value, so the 3 of 10 items reported earlier disappear.
  h.run.publish_progress(RunProgress{.phase = RunPhase::running, .total = 2});
  EXPECT_FALSE(h.run.progress().current_items);
  // Subscribed after the publish: not woken by it, but reads it.
  auto late = h.run.subscribe_progress();
  EXPECT_FALSE(late.has_changed());
  EXPECT_EQ(late.borrow().phase, RunPhase::running);
}

TEST(RunControl, DiagnosticResultKeepsTheLatest) {
  Harness h;
  OperationControl op = h.run.start_operation(std::nullopt);
  EXPECT_FALSE(op.last_diagnostic_result());
  op.diagnostic_result(value::Value::integer(1));
  // Replaces the earlier result, even with a value of another type.
  op.diagnostic_result(value::Value::string("second"));
  EXPECT_EQ(op.last_diagnostic_result(), value::Value::string("second"));
}

}  // namespace
}  // namespace corvabel::core::wexl::control
