#pragma once
// Time source of a runtime. Every `sleep`, `sleep_until` and `timeout` goes
// through the clock of the runtime the awaiting task runs on, so tests give
// the runtime a `ManualClock` and move time forward without real sleeping.
//
//   auto clock = std::make_shared<ManualClock>();
//   Runtime rt({.clock = clock});
//   auto h = rt.spawn(work_with_deadline());
//   ASSERT_TRUE(clock->wait_for_timers(1));   // the task now waits on its timer
//   clock->advance(std::chrono::seconds(30));
#include <chrono>
#include <cstdint>
#include <functional>

namespace platform::async {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;
using TimerId = std::uint64_t;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // Calls `due` once, on some thread, when the clock reaches `deadline`
  // (at once, from this call, when it already has), unless `cancel` comes
  // first. `due` must be short and must not call back into the clock.
  virtual TimerId schedule(TimePoint deadline, std::function<void()> due) = 0;
  // Best effort: a `due` already running is not waited for.
  virtual void cancel(TimerId timer) noexcept = 0;
};

}  // namespace platform::async
