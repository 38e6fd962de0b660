#pragma once
// The driver of one spawned task (see detail/waiter.hpp for the model).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/async/detail/waiter.hpp"
#include "platform/async/task.hpp"

namespace platform::async {
using TaskId = std::uint64_t;
}

namespace platform::async::detail {

class TaskCore : public std::enable_shared_from_this<TaskCore> {
 public:
  TaskCore(Runtime& runtime, std::coroutine_handle<> root);
  virtual ~TaskCore();
  TaskCore(const TaskCore&) = delete;
  TaskCore& operator=(const TaskCore&) = delete;

  TaskId id() const noexcept { return id_; }
  Runtime& runtime() const noexcept { return *runtime_; }

  // Schedules a poll; callable from any thread.
  void wake() noexcept;
  // The same, for a waker that returns to the runtime at once (an I/O driver
  // that hands over data and goes back to its socket): on one of this
  // runtime's threads the poll runs there once the current handler returns,
  // instead of another thread being woken for it now. Until then no other
  // thread can see it, so never call this before long work.
  void wake_as_continuation() noexcept;
  // The task stops at its next suspension point: its frames are destroyed on
  // a runtime thread and its result becomes ErrorCode::cancelled. No effect
  // once finished.
  void abort() noexcept;
  bool is_finished() const noexcept { return finished_.load(std::memory_order_acquire); }

  // Wakes `waker` when the task finishes (replaces the previous one); false
  // when it has already finished.
  bool set_joiner(Waker waker);
  // Calls `on_finish` once when the task finishes (at once when it has).
  void set_on_finish(std::function<void()> on_finish);

  // Runtime internals.
  void run() noexcept;
  // The first wake of a new task: it goes where any free worker takes it.
  void wake_new() noexcept;
  // The first wake of a task its caller's thread polls itself (block_on):
  // marks it scheduled without queueing it anywhere; run() follows.
  void wake_here() noexcept;
  void finish_without_running() noexcept;  // the runtime refused the task

 protected:
  virtual void keep_result() noexcept = 0;     // root returned: move its result out, drop the frame
  virtual void keep_cancelled() noexcept = 0;  // aborted: drop the frame, result = cancelled

 private:
  void finish() noexcept;
  template <class Schedule>
  void wake_with(Schedule schedule) noexcept;

  enum : int { idle, scheduled, running, running_woken, done };
  Runtime* runtime_;
  TaskId id_;
  std::coroutine_handle<> root_;
  Slot slot_;
  std::atomic<int> state_{idle};
  std::atomic<bool> aborted_{false};
  std::atomic<bool> finished_{false};
  std::mutex mutex_;  // guards joiner_ and on_finish_; a leaf lock
  Waker joiner_;
  std::function<void()> on_finish_;
};

// A TaskCore that owns a Task<T> as its root and keeps its result.
template <class T>
class SpawnedTask final : public TaskCore {
 public:
  SpawnedTask(Runtime& runtime, Task<T> task) : TaskCore(runtime, TaskAccess::handle(task)), task_(std::move(task)) {}

  // Only after is_finished(); once.
  std::expected<T, Error> take_result() { return std::move(*result_); }

 private:
  void keep_result() noexcept override {
    result_.emplace(TaskAccess::handle(task_).promise().take_expected());
    task_ = Task<T>();
  }
  void keep_cancelled() noexcept override {
    task_ = Task<T>();
    result_.emplace(std::unexpected(Error{ErrorCode::cancelled, {}}));
  }

  Task<T> task_;
  std::optional<std::expected<T, Error>> result_;
};

// Awaiter of a finished-or-not task; used by JoinHandle and block_on.
class JoinAwaiterBase : public Waiter {
 public:
  explicit JoinAwaiterBase(TaskCore* core) noexcept : core_(core) {}
  bool await_ready() const noexcept { return core_->is_finished(); }
  bool await_suspend(std::coroutine_handle<> handle);
  bool poll() noexcept override { return core_->is_finished(); }

 protected:
  TaskCore* core_;
};

}  // namespace platform::async::detail
