#pragma once
// A counting semaphore, first come first served (a large request at the head
// makes later small ones wait), that can be closed. Permits are owned: they
// keep the state alive and give their count back when destroyed. Share a
// Semaphore between tasks through std::shared_ptr<Semaphore>.
//
//   auto permit = co_await limiter->acquire();        // expected<SemaphorePermit, Error>
//   if (!permit) co_return closed_error();            // ErrorCode::closed
//   limiter->close();                                 // every waiter fails with closed
#include <cstddef>
#include <expected>
#include <memory>

#include "platform/async/detail/waiter.hpp"
#include "platform/async/error.hpp"

namespace platform::async {

namespace detail {
struct SemaphoreState;
}

class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&& other) noexcept;
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  ~SemaphorePermit();

  std::size_t count() const noexcept { return count_; }
  // Drops the permits without giving them back.
  void forget() noexcept;

 private:
  friend class Semaphore;
  friend class AcquireAwaiter;
  SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state, std::size_t count) noexcept
      : state_(std::move(state)), count_(count) {}
  void release() noexcept;
  std::shared_ptr<detail::SemaphoreState> state_;
  std::size_t count_ = 0;
};

class [[nodiscard]] AcquireAwaiter : public detail::Waiter {
 public:
  AcquireAwaiter(std::shared_ptr<detail::SemaphoreState> state, std::size_t count) noexcept;
  AcquireAwaiter(AcquireAwaiter&& other) noexcept;  // only before it is awaited
  AcquireAwaiter& operator=(AcquireAwaiter&&) = delete;
  ~AcquireAwaiter();  // permits granted but never taken go back

  bool await_ready() noexcept;
  bool await_suspend(std::coroutine_handle<> handle);
  std::expected<SemaphorePermit, Error> await_resume() noexcept;
  bool poll() noexcept override;

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
  detail::WaitNode node_;  // amount: permits asked; outcome under the semaphore's lock
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;
  ~Semaphore();

  // Waits for `count` permits; ErrorCode::closed once the semaphore is closed.
  AcquireAwaiter acquire(std::size_t count = 1) const;
  // ErrorCode::would_block when the permits are not free now (or others wait).
  std::expected<SemaphorePermit, Error> try_acquire(std::size_t count = 1) const;
  void add_permits(std::size_t count) const;
  std::size_t available_permits() const noexcept;
  // Fails every waiting and later acquire; permits already out stay valid.
  void close() const;
  bool is_closed() const noexcept;

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace platform::async
