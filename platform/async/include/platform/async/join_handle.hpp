#pragma once
// Handle of a spawned task. Destroying the handle or calling `abort()`
// cancels the task at its next suspension point; its frames are destroyed,
// so RAII guards inside it run. `detach()` lets the task run on alone. A
// handle moved into a `select` branch that loses is destroyed, which aborts
// its task.
//
//   JoinHandle<int> h = spawn(compute());
//   std::expected<int, Error> r = co_await h;   // or: h.abort();
#include <expected>
#include <functional>
#include <memory>

#include "platform/async/detail/task_core.hpp"

namespace platform::async {

template <class T>
class [[nodiscard]] JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::SpawnedTask<T>> core) noexcept : core_(std::move(core)) {}
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&& other) noexcept {
    if (this != &other) {
      abort();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~JoinHandle() { abort(); }

  explicit operator bool() const noexcept { return core_ != nullptr; }
  TaskId id() const noexcept { return core_->id(); }
  bool is_finished() const noexcept { return core_->is_finished(); }
  void abort() noexcept {
    if (core_) core_->abort();
  }
  // Gives up the handle; the task runs to its end (or to runtime shutdown).
  void detach() noexcept { core_.reset(); }

  struct Awaiter : detail::JoinAwaiterBase {
    std::shared_ptr<detail::SpawnedTask<T>> task;
    explicit Awaiter(std::shared_ptr<detail::SpawnedTask<T>> t)
        : detail::JoinAwaiterBase(t.get()), task(std::move(t)) {}
    std::expected<T, Error> await_resume() { return task->take_result(); }
  };
  // The task's result: its value, ErrorCode::cancelled after an abort, or
  // ErrorCode::task_failed when it threw. Await at most once.
  Awaiter operator co_await() noexcept { return Awaiter(core_); }

  // The result once is_finished(); at most once.
  std::expected<T, Error> take_result() { return core_->take_result(); }
  // Calls `fn` once, on some thread, when the task finishes (at once if it has).
  void on_finish(std::function<void()> fn) { core_->set_on_finish(std::move(fn)); }

 private:
  std::shared_ptr<detail::SpawnedTask<T>> core_;
};

}  // namespace platform::async
