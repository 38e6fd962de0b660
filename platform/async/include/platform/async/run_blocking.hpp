#pragma once
// Runs blocking work (DuckDB, big file I/O, SQLite) on the runtime's blocking
// pool and awaits it without holding a worker thread:
//
//   auto read = run_blocking([path] { return read_whole_file(path); });
//   std::string text = co_await std::move(read);
//
// An exception thrown by `fn` is rethrown at the co_await. If the awaiting task
// is aborted, `fn` still runs to its end on the pool and its result is dropped.
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include "platform/async/detail/waiter.hpp"

namespace platform::async {

namespace detail {

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads);
  ~BlockingPool();  // shutdown()
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  void submit(std::move_only_function<void()> job);
  void shutdown() noexcept;  // runs queued jobs, joins the threads

 private:
  struct State;
  std::unique_ptr<State> state_;
};

struct BlockingStateBase {
  std::atomic<bool> done{false};
  Waker waker;  // set before the job is submitted
  std::exception_ptr error;
  void finish() noexcept;
};

template <class R>
struct BlockingState : BlockingStateBase {
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
};

class BlockingAwaiterBase : public Waiter {
 public:
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle);
  bool poll() noexcept override { return state_->done.load(std::memory_order_acquire); }

 protected:
  BlockingAwaiterBase(std::shared_ptr<BlockingStateBase> state, std::move_only_function<void()> job)
      : state_(std::move(state)), job_(std::move(job)) {}
  std::shared_ptr<BlockingStateBase> state_;
  std::move_only_function<void()> job_;
};

template <class R>
class [[nodiscard]] BlockingAwaiter : public BlockingAwaiterBase {
 public:
  template <class F>
  BlockingAwaiter(std::shared_ptr<BlockingState<R>> state, F fn)
      : BlockingAwaiterBase(state, make_job(state, std::move(fn))), typed_(std::move(state)) {}

  R await_resume() {
    if (typed_->error) std::rethrow_exception(typed_->error);
    if constexpr (!std::is_void_v<R>) return std::move(*typed_->value);
  }

 private:
  template <class F>
  static std::move_only_function<void()> make_job(std::shared_ptr<BlockingState<R>> state, F fn) {
    return [state = std::move(state), fn = std::move(fn)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          state->value.emplace(true);
        } else {
          state->value.emplace(fn());
        }
      } catch (...) {
        state->error = std::current_exception();
      }
      state->finish();
    };
  }
  std::shared_ptr<BlockingState<R>> typed_;
};

}  // namespace detail

template <class F>
auto run_blocking(F fn) -> detail::BlockingAwaiter<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  return detail::BlockingAwaiter<R>(std::make_shared<detail::BlockingState<R>>(), std::move(fn));
}

}  // namespace platform::async
