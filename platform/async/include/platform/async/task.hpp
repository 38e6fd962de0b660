#pragma once
// Task<T>: the coroutine type of this system.
//
// Why our own type and not asio::awaitable: a task here must (1) stop at its
// next suspension point when aborted and run every destructor on the way out
// without relying on each awaited operation honouring an asio cancellation
// slot, (2) let `select` look at its branches in a fixed order every time the
// task wakes, and (3) keep headers light. So a task is a lazy coroutine chain
// polled by a `TaskCore` on the shared asio `io_context`; aborting destroys
// the suspended frames (see detail/waiter.hpp).
//
//   Task<int> answer() { co_return 42; }
//   Task<void> caller() {
//       int x = co_await answer();          // runs the child in this task
//       auto guard = co_await mutex.lock(); // any library awaitable
//   }
//
// Rules for code inside a Task (GCC 12 miscompiles some coroutine forms):
// - await only Tasks and this library's awaitables (a foreign awaitable
//   aborts the process: nothing would resume it);
// - no temporary with a destructor among the arguments of an awaited call
//   (awaiters, Tasks, strings, lambdas capturing such values): bind it first,
//   `auto race = select(a.recv(), sleep(d)); auto r = co_await std::move(race);`
//   not `co_await select(a.recv(), sleep(d))`; awaiting a call whose arguments
//   are plain values or references is fine (`co_await mutex.lock()`);
// - no lambda with captures as a coroutine: write a named function.
// An exception escaping a child task is rethrown in its awaiter; one escaping a
// spawned task becomes `ErrorCode::task_failed` on its JoinHandle.
#include <coroutine>
#include <exception>
#include <expected>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/async/error.hpp"

namespace platform::async {

template <class T = void>
class Task;

namespace detail {

struct TaskAccess;

Error error_from_exception(const std::exception_ptr& error);

class PromiseBase {
 public:
  std::suspend_always initial_suspend() noexcept { return {}; }

  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> self) noexcept {
      std::coroutine_handle<> next = self.promise().continuation_;
      return next ? next : std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { error_ = std::current_exception(); }

  std::coroutine_handle<> continuation_;
  std::exception_ptr error_;
};

template <class T>
class Promise : public PromiseBase {
 public:
  Task<T> get_return_object() noexcept;
  template <class U = T>
  void return_value(U&& value) {
    value_.emplace(std::forward<U>(value));
  }
  T take() {
    if (error_) std::rethrow_exception(error_);
    return std::move(*value_);
  }
  std::expected<T, Error> take_expected() {
    if (error_) return std::unexpected(error_from_exception(error_));
    return std::move(*value_);
  }

 private:
  std::optional<T> value_;
};

template <>
class Promise<void> : public PromiseBase {
 public:
  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
  void take() {
    if (error_) std::rethrow_exception(error_);
  }
  std::expected<void, Error> take_expected() {
    if (error_) return std::unexpected(error_from_exception(error_));
    return {};
  }
};

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
  static_assert(!std::is_reference_v<T>, "a Task returns values, not references");

 public:
  using promise_type = detail::Promise<T>;
  using value_type = T;

  Task() = default;
  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  ~Task() { reset(); }

  explicit operator bool() const noexcept { return static_cast<bool>(handle_); }

  struct Awaiter {
    std::coroutine_handle<promise_type> handle;
    bool await_ready() const noexcept { return false; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> caller) noexcept {
      handle.promise().continuation_ = caller;
      return handle;
    }
    T await_resume() { return handle.promise().take(); }
  };
  // Runs the task inside the awaiting task; the Task object keeps its frame.
  Awaiter operator co_await() & noexcept { return Awaiter{handle_}; }
  Awaiter operator co_await() && noexcept { return Awaiter{handle_}; }

 private:
  friend struct detail::TaskAccess;
  friend class detail::Promise<T>;
  explicit Task(std::coroutine_handle<promise_type> handle) noexcept : handle_(handle) {}
  void reset() noexcept {
    if (handle_) std::exchange(handle_, {}).destroy();
  }

  std::coroutine_handle<promise_type> handle_;
};

namespace detail {

template <class T>
Task<T> Promise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}

struct TaskAccess {
  template <class T>
  static std::coroutine_handle<Promise<T>> handle(const Task<T>& task) noexcept {
    return task.handle_;
  }
};

}  // namespace detail
}  // namespace platform::async
