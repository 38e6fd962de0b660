#pragma once
// A fair (first come, first served) asynchronous mutex. Guards are owned:
// they keep the mutex state alive, may move between tasks, and unlock when
// destroyed. Unlocking hands the lock straight to the longest waiter. Share a
// Mutex between tasks through std::shared_ptr<Mutex>.
//
//   auto guard = co_await profile_lock->lock();
//   if (auto g = profile_lock->try_lock()) { ... }   // never waits
#include <memory>
#include <optional>

#include "platform/async/detail/waiter.hpp"

namespace platform::async {

namespace detail {
struct MutexState;
}

class MutexGuard {
 public:
  MutexGuard() = default;
  MutexGuard(MutexGuard&& other) noexcept = default;
  MutexGuard& operator=(MutexGuard&& other) noexcept;
  ~MutexGuard();
  void unlock() noexcept;
  explicit operator bool() const noexcept { return state_ != nullptr; }

 private:
  friend class Mutex;
  friend class LockAwaiter;
  explicit MutexGuard(std::shared_ptr<detail::MutexState> state) noexcept : state_(std::move(state)) {}
  std::shared_ptr<detail::MutexState> state_;
};

class [[nodiscard]] LockAwaiter : public detail::Waiter {
 public:
  explicit LockAwaiter(std::shared_ptr<detail::MutexState> state) noexcept;
  LockAwaiter(LockAwaiter&& other) noexcept;  // only before it is awaited
  LockAwaiter& operator=(LockAwaiter&&) = delete;
  ~LockAwaiter();  // a lock granted but never taken passes on to the next waiter

  bool await_ready() noexcept;
  bool await_suspend(std::coroutine_handle<> handle);
  MutexGuard await_resume() noexcept;
  bool poll() noexcept override;

 private:
  std::shared_ptr<detail::MutexState> state_;
  detail::WaitNode node_;  // outcome: granted / taken, under the mutex state's lock
};

class Mutex {
 public:
  Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  ~Mutex();

  LockAwaiter lock() const;
  // The lock when it is free and nobody waits; never waits.
  std::optional<MutexGuard> try_lock() const;
  bool is_locked() const noexcept;

 private:
  std::shared_ptr<detail::MutexState> state_;
};

}  // namespace platform::async
