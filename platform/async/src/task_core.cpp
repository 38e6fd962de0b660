#include "platform/async/detail/task_core.hpp"

#include <utility>

#include "platform/async/runtime.hpp"
#include "poll_context.hpp"

namespace platform::async::detail {

namespace {
std::atomic<TaskId> next_task_id{1};
}

TaskCore::TaskCore(Runtime& runtime, std::coroutine_handle<> root)
    : runtime_(&runtime),
      id_(next_task_id.fetch_add(1, std::memory_order_relaxed)),
      root_(root),
      slot_{root, nullptr} {}

TaskCore::~TaskCore() = default;

// State moves: idle -> scheduled (wake posts a run) -> running -> idle, or
// running -> running_woken when woken mid-poll (the run posts itself again),
// and -> done once finished. Only the thread that moved the task to
// `running` touches its frames, so a task is never polled twice at once.
template <class Schedule>
void TaskCore::wake_with(Schedule schedule) noexcept {
  int state = state_.load(std::memory_order_acquire);
  for (;;) {
    if (state == idle) {
      if (state_.compare_exchange_weak(state, scheduled, std::memory_order_acq_rel)) {
        schedule();
        return;
      }
    } else if (state == running) {
      if (state_.compare_exchange_weak(state, running_woken, std::memory_order_acq_rel)) return;
    } else {
      return;
    }
  }
}

void TaskCore::wake() noexcept {
  wake_with([this] { runtime_->post(shared_from_this()); });
}

void TaskCore::wake_as_continuation() noexcept {
  wake_with([this] { runtime_->defer(shared_from_this()); });
}

void TaskCore::wake_new() noexcept {
  wake_with([this] { runtime_->enqueue(shared_from_this(), true); });
}

void TaskCore::wake_here() noexcept {
  wake_with([] {});
}

void TaskCore::abort() noexcept {
  if (is_finished()) return;
  aborted_.store(true, std::memory_order_release);
  wake();
}

void TaskCore::run() noexcept {
  int expected = scheduled;
  if (!state_.compare_exchange_strong(expected, running, std::memory_order_acq_rel)) return;
  {
    PollScope scope(this, &slot_);
    if (aborted_.load(std::memory_order_acquire)) {
      keep_cancelled();
      state_.store(done, std::memory_order_release);
      finish();
      return;
    }
    if (slot_.waiter == nullptr || slot_.waiter->poll()) {
      std::coroutine_handle<> handle = std::exchange(slot_, Slot{}).handle;
      handle.resume();
      if (root_.done()) {
        keep_result();
        state_.store(done, std::memory_order_release);
        finish();
        return;
      }
      if (!slot_.handle) fatal("a task awaited something that is not a platform::async awaitable");
    }
  }
  expected = running;
  if (state_.compare_exchange_strong(expected, idle, std::memory_order_acq_rel)) return;
  // Woken while polling: poll again, behind the work already queued. This
  // poll ends here, so this thread is free for it and no other thread is
  // woken; if this thread then takes older work first, it wakes an idle
  // one for the rest of the queue.
  state_.store(scheduled, std::memory_order_release);
  runtime_->requeue(shared_from_this());
}

void TaskCore::finish_without_running() noexcept {
  state_.store(done, std::memory_order_release);
  keep_cancelled();
  finish();
}

void TaskCore::finish() noexcept {
  Waker joiner;
  std::function<void()> on_finish;
  {
    std::lock_guard lock(mutex_);
    finished_.store(true, std::memory_order_release);
    joiner = std::move(joiner_);
    on_finish = std::move(on_finish_);
  }
  runtime_->forget(*this);
  joiner.wake();
  if (on_finish) on_finish();
}

bool TaskCore::set_joiner(Waker waker) {
  std::lock_guard lock(mutex_);
  if (finished_.load(std::memory_order_acquire)) return false;
  joiner_ = std::move(waker);
  return true;
}

void TaskCore::set_on_finish(std::function<void()> on_finish) {
  {
    std::lock_guard lock(mutex_);
    if (!finished_.load(std::memory_order_acquire)) {
      on_finish_ = std::move(on_finish);
      return;
    }
  }
  on_finish();
}

bool JoinAwaiterBase::await_suspend(std::coroutine_handle<> handle) {
  Waker waker = suspend_here(handle, this);
  if (core_->set_joiner(std::move(waker))) return true;
  clear_suspension();
  return false;
}

}  // namespace platform::async::detail
