#pragma once
// Sleeps on the clock of the caller's runtime (see clock.hpp).
//
//   co_await sleep(std::chrono::milliseconds(50));
//   co_await sleep_until(deadline);
//
// The deadline is fixed when `sleep` is called, not when it is awaited.
#include <atomic>
#include <memory>

#include "platform/async/clock.hpp"
#include "platform/async/detail/waiter.hpp"

namespace platform::async {

class [[nodiscard]] Sleep : public detail::Waiter {
 public:
  Sleep(std::shared_ptr<Clock> clock, TimePoint deadline);
  Sleep(Sleep&& other) noexcept;  // only before it is awaited
  Sleep& operator=(Sleep&&) = delete;
  ~Sleep();

  TimePoint deadline() const noexcept { return deadline_; }
  bool await_ready() const noexcept;
  void await_suspend(std::coroutine_handle<> handle);
  void await_resume() const noexcept {}
  bool poll() noexcept override;

 private:
  struct Fired {
    std::atomic<bool> fired{false};
    detail::Waker waker;
  };
  std::shared_ptr<Clock> clock_;
  TimePoint deadline_;
  std::shared_ptr<Fired> fired_;
  TimerId timer_ = 0;
  bool scheduled_ = false;
};

Sleep sleep(Duration duration);
Sleep sleep_until(TimePoint deadline);
// Now, on the clock of the caller's runtime.
TimePoint now();

}  // namespace platform::async
