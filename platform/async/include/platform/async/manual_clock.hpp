#pragma once
// A clock that only moves when told to: `advance` fires every timer that
// falls due, in deadline order, on the calling thread. Made for tests.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "platform/async/clock.hpp"

namespace platform::async {

class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint{} + std::chrono::hours(1));
  ~ManualClock() override;
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  TimePoint now() const override;
  TimerId schedule(TimePoint deadline, std::function<void()> due) override;
  void cancel(TimerId timer) noexcept override;

  // Moves time forward by `by` and fires the timers now due.
  void advance(Duration by);
  // Number of timers scheduled and neither fired nor cancelled.
  std::size_t pending_timers() const;
  // The deadline of the earliest pending timer; none when no timer is.
  std::optional<TimePoint> next_deadline() const;
  // Blocks the calling (non-runtime) thread until at least `count` timers
  // are pending, so a test knows its task reached its sleep; false when
  // `real_limit` of real time passes first (a hung test fails, never hangs).
  bool wait_for_timers(std::size_t count, std::chrono::milliseconds real_limit = std::chrono::seconds(20)) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform::async
