#pragma once
// Wakes tasks without passing data.
// - notify_one(): wakes the longest waiter; with no waiter it stores one permit
//   (at most one) that the next `notified()` consumes at once.
// - notify_waiters(): wakes every waiter registered at that moment, including
//   every `notified()` awaitable created before the call and not yet awaited;
//   stores nothing for later ones.
//
//   auto woken = notify.notified();      // create before checking the condition
//   if (!ready()) co_await woken;
#include <cstdint>
#include <memory>

#include "platform/async/detail/waiter.hpp"

namespace platform::async {

namespace detail {
struct NotifyState;
}

class [[nodiscard]] NotifiedAwaiter : public detail::Waiter {
 public:
  NotifiedAwaiter(std::shared_ptr<detail::NotifyState> state, std::uint64_t generation) noexcept;
  NotifiedAwaiter(NotifiedAwaiter&& other) noexcept;  // only before it is awaited
  NotifiedAwaiter& operator=(NotifiedAwaiter&&) = delete;
  ~NotifiedAwaiter();  // a notify_one received but not consumed passes on

  bool await_ready() noexcept;
  bool await_suspend(std::coroutine_handle<> handle);
  void await_resume() noexcept;
  bool poll() noexcept override;

 private:
  std::shared_ptr<detail::NotifyState> state_;
  std::uint64_t generation_;
  detail::WaitNode node_;  // outcome under the notify's lock
};

class Notify {
 public:
  Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;
  ~Notify();

  void notify_one() const;
  void notify_waiters() const;
  NotifiedAwaiter notified() const;

 private:
  std::shared_ptr<detail::NotifyState> state_;
};

}  // namespace platform::async
