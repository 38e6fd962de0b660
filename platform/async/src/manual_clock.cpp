/*
 * A clock whose time moves only through advance(), with timers that fire on the thread that
 * advances it. A deadline already reached when it is scheduled fires at once on the scheduling
 * thread. Changes to the timer set signal `timers_changed`, which wait_for_timers() sleeps on.
 */
#include "platform/async/manual_clock.hpp"

#include <condition_variable>
#include <mutex>

#include "timer_queue.hpp"

namespace platform::async {

struct ManualClock::State {
  mutable std::mutex mutex;  // a leaf lock: timers fire after it is released
  mutable std::condition_variable timers_changed;
  TimePoint now;
  detail::TimerQueue timers;
};

ManualClock::ManualClock(TimePoint start) : state_(std::make_unique<State>()) { state_->now = start; }

ManualClock::~ManualClock() = default;

TimePoint ManualClock::now() const {
  std::lock_guard lock(state_->mutex);
  return state_->now;
}

TimerId ManualClock::schedule(TimePoint deadline, std::function<void()> due) {
  std::unique_lock lock(state_->mutex);
  if (deadline <= state_->now) {
    // The timer is never stored, but the caller still gets an id of its own.
    TimerId id = state_->timers.reserve_id();
    // Released first because `due` may call back into this clock, and the mutex is not recursive.
    lock.unlock();
    due();
    return id;
  }
  TimerId id = state_->timers.add(deadline, std::move(due));
  state_->timers_changed.notify_all();
  return id;
}

void ManualClock::cancel(TimerId timer) noexcept {
  std::lock_guard lock(state_->mutex);
  state_->timers.remove(timer);
  state_->timers_changed.notify_all();
}

void ManualClock::advance(Duration by) {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(state_->mutex);
    // Time moves before anything fires: advancing by 50 from 100 lets the callbacks read 150 from
    // now().
    state_->now += by;
    due = state_->timers.take_due(state_->now);
    state_->timers_changed.notify_all();
  }
  for (auto& fire : due) fire();
}

std::size_t ManualClock::pending_timers() const {
  std::lock_guard lock(state_->mutex);
  return state_->timers.size();
}

std::optional<TimePoint> ManualClock::next_deadline() const {
  std::lock_guard lock(state_->mutex);
  if (state_->timers.empty()) return std::nullopt;
  return state_->timers.earliest();
}

// `real_limit` is real time, not this clock's; false means it passed with fewer than `count`
// timers pending.
bool ManualClock::wait_for_timers(std::size_t count, std::chrono::milliseconds real_limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->timers_changed.wait_for(lock, real_limit, [&] { return state_->timers.size() >= count; });
}

}  // namespace platform::async
