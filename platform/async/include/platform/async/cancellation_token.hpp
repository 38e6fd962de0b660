#pragma once
// A shared cancellation flag. Copies share one state; `child_token()` makes a
// token that is cancelled with its parent (cancelling a child leaves the
// parent alone). Cancelling is idempotent and wakes every waiter; a waiter
// never misses a cancel that happens between its check and its wait.
//
//   CancellationToken run = job_token.child_token();
//   auto race = select(run.cancelled(), fetch_page());   // token looked at first
//   auto r = co_await std::move(race);
//   if (r.index() == 0) co_return Stopped::cancelled;
#include <memory>

#include "platform/async/detail/waiter.hpp"

namespace platform::async {

namespace detail {
struct TokenState;
}

class [[nodiscard]] CancelledAwaiter : public detail::Waiter {
 public:
  explicit CancelledAwaiter(std::shared_ptr<detail::TokenState> state) noexcept;
  CancelledAwaiter(CancelledAwaiter&& other) noexcept;  // only before it is awaited
  CancelledAwaiter& operator=(CancelledAwaiter&&) = delete;
  ~CancelledAwaiter();

  bool await_ready() const noexcept;
  bool await_suspend(std::coroutine_handle<> handle);
  void await_resume() const noexcept {}
  bool poll() noexcept override;

 private:
  std::shared_ptr<detail::TokenState> state_;
  detail::WaitNode node_;
};

class CancellationToken {
 public:
  CancellationToken();  // a new, uncancelled token
  void cancel() const;
  bool is_cancelled() const noexcept;
  CancellationToken child_token() const;
  // Completes once the token is cancelled (at once if it already is).
  CancelledAwaiter cancelled() const;

 private:
  explicit CancellationToken(std::shared_ptr<detail::TokenState> state) noexcept : state_(std::move(state)) {}
  std::shared_ptr<detail::TokenState> state_;
};

}  // namespace platform::async
