#include "platform/async/select.hpp"

namespace platform::async::detail {

SelectAwaiter::SelectAwaiter(std::vector<Task<void>> branches) {
  branches_.reserve(branches.size());
  for (auto& task : branches) branches_.push_back(Branch{std::move(task), Slot{}});
}

SelectAwaiter::~SelectAwaiter() = default;

// Starts the branches in order; the first that completes while starting wins
// and the later ones are never started.
bool SelectAwaiter::await_suspend(std::coroutine_handle<> handle) {
  for (std::size_t i = 0; i < branches_.size(); ++i) {
    resume_in_slot(branches_[i].slot, TaskAccess::handle(branches_[i].task));
    if (finished(i)) return false;
  }
  (void)suspend_here(handle, this);  // the branches' own waits wake the task
  return true;
}

bool SelectAwaiter::poll() noexcept {
  for (std::size_t i = 0; i < branches_.size(); ++i) {
    Slot& slot = branches_[i].slot;
    if (slot.waiter == nullptr || !slot.waiter->poll()) continue;
    resume_in_slot(slot, slot.handle);
    if (finished(i)) return true;
  }
  return false;
}

// After branch `index` ran: when it completed, keeps its exception and
// destroys every branch (the losers are cancelled here, before the caller
// resumes).
bool SelectAwaiter::finished(std::size_t index) {
  auto handle = TaskAccess::handle(branches_[index].task);
  if (!handle.done()) {
    if (!branches_[index].slot.handle)
      fatal("a select branch awaited something that is not a platform::async awaitable");
    return false;
  }
  error_ = handle.promise().error_;
  branches_.clear();
  return true;
}

void SelectAwaiter::await_resume() {
  if (error_) std::rethrow_exception(error_);
}

}  // namespace platform::async::detail
