/*
 * Links finishing tasks to the coroutine that waits for the next one. Finished ids queue up in
 * order of completion, and the joiner is woken to take one.
 */
#include "platform/async/join_set.hpp"

namespace platform::async::detail {

// Holds only a weak reference, so a task that outlives its set finishes without effect.
void JoinSetCore::task_finished(const std::weak_ptr<JoinSetCore>& weak, TaskId id) noexcept {
  std::shared_ptr<JoinSetCore> core = weak.lock();
  if (!core) return;
  Waker joiner;
  {
    std::lock_guard lock(core->mutex);
    core->finished.push_back(id);
    joiner = std::move(core->joiner);
    core->joiner = Waker{};
  }
  joiner.wake();
}

bool JoinNextAwaiterBase::await_suspend(std::coroutine_handle<> handle) {
  Waker waker = suspend_here(handle, this);
  std::lock_guard lock(core_->mutex);
  // With no live task left there is nothing to wait for, so the await completes and pop_finished()
  // returns nullopt.
  if (!core_->finished.empty() || *live_ == 0) {
    clear_suspension();
    return false;
  }
  core_->joiner = std::move(waker);
  return true;
}

bool JoinNextAwaiterBase::poll() noexcept {
  std::lock_guard lock(core_->mutex);
  return !core_->finished.empty() || *live_ == 0;
}

std::optional<TaskId> JoinNextAwaiterBase::pop_finished() noexcept {
  std::lock_guard lock(core_->mutex);
  if (core_->finished.empty()) return std::nullopt;
  TaskId id = core_->finished.front();
  core_->finished.pop_front();
  return id;
}

}  // namespace platform::async::detail
