/*
 * A steady clock with one thread of its own that fires the timers. The thread sleeps until the
 * earliest deadline, takes what is due and runs it with the mutex released. schedule() wakes it
 * only when the new deadline comes first.
 */
#include "platform/async/real_clock.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "timer_queue.hpp"

namespace platform::async {

struct RealClock::State {
  std::mutex mutex;  // a leaf lock: timers fire after it is released
  std::condition_variable changed;
  detail::TimerQueue timers;
  bool stopping = false;
  std::thread thread;

  void fire_loop() {
    std::unique_lock lock(mutex);
    while (!stopping) {
      if (timers.empty()) {
        changed.wait(lock);
        continue;
      }
      auto due = timers.take_due(std::chrono::steady_clock::now());
      if (due.empty()) {
        changed.wait_until(lock, timers.earliest());
        continue;
      }
      // Callbacks may schedule or cancel timers, which takes this mutex.
      lock.unlock();
      for (auto& fire : due) fire();
      // Destroys the callbacks, and whatever they captured, before the lock is taken again.
      due.clear();
      lock.lock();
    }
  }
};

RealClock::RealClock() : state_(std::make_unique<State>()) {
  State* state = state_.get();
  state_->thread = std::thread([state] { state->fire_loop(); });
}

// Callbacks already taken still finish before the join returns; timers left in the queue do not
// fire.
RealClock::~RealClock() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->changed.notify_all();
  state_->thread.join();
}

TimePoint RealClock::now() const { return std::chrono::steady_clock::now(); }

TimerId RealClock::schedule(TimePoint deadline, std::function<void()> due) {
  TimerId id;
  bool earliest = false;
  {
    std::lock_guard lock(state_->mutex);
    // Compared before the add, which would make the new timer part of earliest().
    earliest = state_->timers.empty() || deadline < state_->timers.earliest();
    id = state_->timers.add(deadline, std::move(due));
  }
  // The thread sleeps until the earliest deadline: a later one (most are,
  // a time-out per request) needs no wake-up.
  if (earliest) state_->changed.notify_all();
  return id;
}

// The thread is not woken: at worst it wakes for the removed deadline, finds nothing due and waits
// again.
void RealClock::cancel(TimerId timer) noexcept {
  std::lock_guard lock(state_->mutex);
  state_->timers.remove(timer);
}

}  // namespace platform::async
