#pragma once
// Runs an asio coroutine (`asio::awaitable<T>`) from a Task and awaits its
// result. Libraries written as asio coroutines (the PostgreSQL wire client)
// are reached from Tasks this way.
//
//   Task<int> count_rows(sqlwire::Client client) {
//       auto run = await_asio(count_with(std::move(client)));  // bind first (see task.hpp)
//       int n = co_await std::move(run);
//   }
//
// The asio coroutine is started when the Task is awaited, with co_spawn on a
// strand of the given executor (default: the current runtime's io_context),
// and runs there on its own: it must own what it uses (take its arguments by
// value; a member coroutine needs its object kept alive inside the coroutine).
// Its result, or the exception it threw, comes back at the co_await.
//
// Abandonment: when the awaiting Task is aborted (or loses a select) before
// the coroutine ends, terminal asio cancellation is emitted into it on its
// strand; the asio operation it is waiting on completes with
// asio::error::operation_aborted, and whatever the coroutine ends with
// afterwards is dropped. The abandoning Task does not wait for that end, and
// the coroutine no longer holds the Task: a coroutine that lingers (its
// cancellation still queued when the runtime stops) keeps no task alive.
//
// The cancellation may never run: the runtime can stop first. The coroutine
// is then destroyed with the io_context's queued handlers, provided asio owns
// what it waits on. A library whose coroutines park on a wait list of its own
// (a channel, an event queue) registers each parked wait with the
// io_context, as an execution_context service whose shutdown() destroys the
// waits still parked; otherwise a parked coroutine that holds the object
// owning its wait list is a cycle nothing breaks.
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "platform/async/detail/waiter.hpp"
#include "platform/async/task.hpp"

namespace asio {
class io_context;
}

namespace platform::async {

namespace detail {

// What the spawned asio coroutine and the awaiting Task share. Lives until
// both are done with it: the completion handler keeps it alive for a
// coroutine that ends after its Task was aborted.
class AsioAwaitCore : public std::enable_shared_from_this<AsioAwaitCore> {
 public:
  explicit AsioAwaitCore(const asio::any_io_executor& executor);
  AsioAwaitCore(const AsioAwaitCore&) = delete;
  AsioAwaitCore& operator=(const AsioAwaitCore&) = delete;
  virtual ~AsioAwaitCore();

  // co_spawns `body` on the strand; its end stores `error` and wakes `waker`.
  void start(asio::awaitable<void> body, Waker waker);
  // Lets go of the waker and emits terminal cancellation on the strand
  // unless the coroutine has ended.
  void abandon();

  bool done() const noexcept { return done_.load(std::memory_order_acquire); }
  // Rethrows what the coroutine threw, if anything.
  void rethrow_error() const;

 private:
  struct Impl;
  void finish(std::exception_ptr error) noexcept;

  std::unique_ptr<Impl> impl_;
  std::atomic<bool> done_{false};
  std::exception_ptr error_;
  std::mutex waker_mutex_;  // a leaf lock; abandon runs on the task's thread
  Waker waker_;
};

template <class T>
class AsioAwaitState final : public AsioAwaitCore {
 public:
  using AsioAwaitCore::AsioAwaitCore;
  std::optional<T> value;
};

template <>
class AsioAwaitState<void> final : public AsioAwaitCore {
 public:
  using AsioAwaitCore::AsioAwaitCore;
};

// Runs `op` and keeps its value in `state` (so T needs no default constructor).
template <class T>
asio::awaitable<void> run_into(asio::awaitable<T> op, std::shared_ptr<AsioAwaitState<T>> state) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
  } else {
    state->value.emplace(co_await std::move(op));
  }
}

asio::any_io_executor current_runtime_executor();
asio::any_io_executor executor_of(asio::io_context& io);

// The leaf awaitable of await_asio. Without an executor it takes the
// runtime of the task that awaits it.
template <class T>
class [[nodiscard]] AsioAwait final : public Waiter {
 public:
  AsioAwait(std::optional<asio::any_io_executor> executor, asio::awaitable<T> op)
      : executor_(std::move(executor)), op_(std::move(op)) {}
  AsioAwait(const AsioAwait&) = delete;
  AsioAwait& operator=(const AsioAwait&) = delete;
  ~AsioAwait() {
    if (state_ && !state_->done()) state_->abandon();
  }

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) {
    Waker waker = suspend_here(handle, this);
    try {
      auto state = std::make_shared<AsioAwaitState<T>>(executor_ ? *executor_ : current_runtime_executor());
      state->start(run_into<T>(std::move(op_), state), std::move(waker));
      state_ = std::move(state);
    } catch (...) {
      clear_suspension();  // the exception resumes the awaiting coroutine
      throw;
    }
  }
  bool poll() noexcept override { return state_->done(); }
  T await_resume() {
    state_->rethrow_error();
    if constexpr (!std::is_void_v<T>) return std::move(*state_->value);
  }

 private:
  std::optional<asio::any_io_executor> executor_;
  asio::awaitable<T> op_;
  std::shared_ptr<AsioAwaitState<T>> state_;
};

template <class T>
Task<T> await_asio_on(std::optional<asio::any_io_executor> executor, asio::awaitable<T> op) {
  AsioAwait<T> leaf(std::move(executor), std::move(op));
  if constexpr (std::is_void_v<T>) {
    co_await leaf;
  } else {
    co_return co_await leaf;
  }
}

}  // namespace detail

// Runs `op` on a strand of `executor` and awaits its end.
template <class T>
Task<T> await_asio(asio::any_io_executor executor, asio::awaitable<T> op) {
  return detail::await_asio_on<T>(std::move(executor), std::move(op));
}

// Runs `op` on a strand of `io` and awaits its end.
template <class T>
Task<T> await_asio(asio::io_context& io, asio::awaitable<T> op) {
  return detail::await_asio_on<T>(detail::executor_of(io), std::move(op));
}

// Runs `op` on a strand of the io_context of the runtime that runs the
// awaiting task.
template <class T>
Task<T> await_asio(asio::awaitable<T> op) {
  return detail::await_asio_on<T>(std::nullopt, std::move(op));
}

}  // namespace platform::async
