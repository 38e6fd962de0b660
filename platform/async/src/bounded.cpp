/*
 * Runs a list of tasks inside one awaiting coroutine, with at most `limit_` of them started and
 * unfinished at a time. fill() starts waiting branches, settle() removes finished ones, and poll()
 * resumes branches whose own wait is ready, then refills the free places. The first error ends the
 * whole group and is rethrown in await_resume().
 */
#include "platform/async/bounded.hpp"

#include <algorithm>

namespace platform::async {

namespace detail {

// A limit of 0 becomes 1; with 0, fill() would start nothing and the group would suspend with no
// branch to wake it.
BoundedAwaiter::BoundedAwaiter(std::vector<Task<void>> branches, std::size_t limit)
    : limit_(std::max<std::size_t>(limit, 1)) {
  for (auto& task : branches) waiting_.push_back(std::move(task));
  running_.reserve(std::min(limit_, waiting_.size()));
}

// Running branches are destroyed newest first, each withdrawing its own wait.
BoundedAwaiter::~BoundedAwaiter() {
  while (!running_.empty()) running_.pop_back();
}

// True means the branch was done and has been erased, so the one after it now sits at `index`.
bool BoundedAwaiter::settle(std::size_t index) noexcept {
  auto handle = TaskAccess::handle(running_[index].task);
  if (!handle.done()) {
    if (!running_[index].slot.handle)
      fatal("a bounded branch awaited something that is not a platform::async awaitable");
    return false;
  }
  if (handle.promise().error_ && !error_) error_ = handle.promise().error_;
  running_.erase(running_.begin() + static_cast<std::ptrdiff_t>(index));
  return true;
}

bool BoundedAwaiter::fill() noexcept {
  while (!error_ && !waiting_.empty() && running_.size() < limit_) {
    running_.push_back(Branch{std::move(waiting_.front()), Slot{}});
    waiting_.pop_front();
    Branch& started = running_.back();
    resume_in_slot(started.slot, TaskAccess::handle(started.task));
    (void)settle(running_.size() - 1);
  }
  // Unstarted tasks are dropped and unfinished ones destroyed before completion is reported, so no
  // branch outlives the failure.
  if (error_) {
    waiting_.clear();
    while (!running_.empty()) running_.pop_back();
    return true;
  }
  return running_.empty() && waiting_.empty();
}

bool BoundedAwaiter::await_suspend(std::coroutine_handle<> handle) {
  if (fill()) return false;
  (void)suspend_here(handle, this);  // the branches' own waits wake the task
  return true;
}

bool BoundedAwaiter::poll() noexcept {
  bool settled = false;
  for (std::size_t i = 0; i < running_.size() && !error_;) {
    Slot& slot = running_[i].slot;
    if (slot.waiter == nullptr || !slot.waiter->poll()) {
      ++i;
      continue;
    }
    resume_in_slot(slot, slot.handle);
    // After a removal `i` stays put: with A, B, C running and A erased, B is at 0 and is checked
    // next.
    if (settle(i)) {
      settled = true;
    } else {
      ++i;
    }
  }
  if (!settled && !error_) return false;
  return fill();
}

void BoundedAwaiter::await_resume() {
  if (error_) std::rethrow_exception(error_);
}

}  // namespace detail

Task<void> run_bounded(std::vector<Task<void>> branches, std::size_t limit) {
  detail::BoundedAwaiter group(std::move(branches), limit);
  co_await group;
}

}  // namespace platform::async
