/*
 * Suspends a task until a clock reaches a deadline. Awaiting schedules a timer whose callback sets
 * a shared flag and wakes the task; poll then accepts either that flag or the clock.
 */
#include "platform/async/sleep.hpp"

#include <utility>

#include "platform/async/runtime.hpp"

namespace platform::async {

Sleep::Sleep(std::shared_ptr<Clock> clock, TimePoint deadline)
    : clock_(std::move(clock)), deadline_(deadline), fired_(std::make_shared<Fired>()) {}

Sleep::Sleep(Sleep&& other) noexcept
    : clock_(std::move(other.clock_)), deadline_(other.deadline_), fired_(std::move(other.fired_)) {}

Sleep::~Sleep() {
  if (scheduled_) clock_->cancel(timer_);
}

bool Sleep::await_ready() const noexcept { return clock_->now() >= deadline_; }

void Sleep::await_suspend(std::coroutine_handle<> handle) {
  fired_->waker = detail::suspend_here(handle, this);
  // The callback holds its own reference, so the flag and waker it uses do not depend on the Sleep
  // staying alive.
  std::shared_ptr<Fired> fired = fired_;
  timer_ = clock_->schedule(deadline_, [fired] {
    fired->fired.store(true, std::memory_order_release);
    fired->waker.wake();
  });
  scheduled_ = true;
}

bool Sleep::poll() noexcept { return fired_->fired.load(std::memory_order_acquire) || clock_->now() >= deadline_; }

Sleep sleep(Duration duration) {
  Runtime& runtime = current_runtime();
  // The deadline is fixed at this call, so time spent before the co_await counts towards the
  // duration.
  return Sleep(runtime.clock_ptr(), runtime.clock().now() + duration);
}

Sleep sleep_until(TimePoint deadline) { return Sleep(current_runtime().clock_ptr(), deadline); }

TimePoint now() { return current_runtime().clock().now(); }

}  // namespace platform::async
