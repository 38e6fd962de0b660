/*
 * Links a suspended coroutine to the task that must poll it again. While a task is polled, two
 * thread-local pointers name it and the slot where an awaiter records its handle and itself;
 * suspend_here fills that slot and returns a waker for the task. An intrusive list lets awaiters
 * queue without allocating.
 */
#include "platform/async/detail/waiter.hpp"

#include <cstdio>
#include <cstdlib>

#include "platform/async/detail/task_core.hpp"
#include "platform/async/runtime.hpp"
#include "poll_context.hpp"

namespace platform::async::detail {

namespace {
thread_local TaskCore* tl_task = nullptr;
thread_local Slot* tl_slot = nullptr;
}  // namespace

PollScope::PollScope(TaskCore* task, Slot* slot) noexcept : previous_task_(tl_task), previous_slot_(tl_slot) {
  tl_task = task;
  tl_slot = slot;
}

PollScope::~PollScope() {
  tl_task = previous_task_;
  tl_slot = previous_slot_;
}

TaskCore* running_task() noexcept { return tl_task; }

void Waker::wake() const noexcept {
  if (task_) task_->wake();
}

void Waker::wake_as_continuation() const noexcept {
  if (task_) task_->wake_as_continuation();
}

Waker suspend_here(std::coroutine_handle<> handle, Waiter* waiter) {
  if (tl_task == nullptr || tl_slot == nullptr) {
    fatal("a platform::async awaitable was awaited outside a spawned task");
  }
  *tl_slot = Slot{handle, waiter};
  return Waker(tl_task->shared_from_this());
}

// An awaiter that filled the slot and then does not suspend must undo it, or the stale entry would
// pass for a real wait.
void clear_suspension() noexcept {
  if (tl_slot != nullptr) *tl_slot = Slot{};
}

void resume_in_slot(Slot& slot, std::coroutine_handle<> handle) {
  Slot* previous = tl_slot;
  tl_slot = &slot;
  // Emptied first, so a handle found here after the resume means the coroutine suspended anew. The
  // handle came by value, so a caller may pass slot.handle itself.
  slot = Slot{};
  handle.resume();
  tl_slot = previous;
}

bool in_task() noexcept { return tl_task != nullptr; }

Runtime& runtime_for_caller() { return current_runtime(); }

void fatal(const char* what) noexcept {
  std::fprintf(stderr, "platform::async: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

// Links a node that its awaiter still owns. The caller holds the lock guarding the list, and the
// node must not be linked already.
void WaitList::push_back(WaitNode& node) noexcept {
  node.prev = tail_;
  node.next = nullptr;
  if (tail_ != nullptr) {
    tail_->next = &node;
  } else {
    head_ = &node;
  }
  tail_ = &node;
  node.linked = true;
}

void WaitList::remove(WaitNode& node) noexcept {
  if (!node.linked) return;
  if (node.prev != nullptr) {
    node.prev->next = node.next;
  } else {
    head_ = node.next;
  }
  if (node.next != nullptr) {
    node.next->prev = node.prev;
  } else {
    tail_ = node.prev;
  }
  node.prev = node.next = nullptr;
  node.linked = false;
}

WaitNode* WaitList::pop_front() noexcept {
  WaitNode* node = head_;
  if (node != nullptr) remove(*node);
  return node;
}

}  // namespace platform::async::detail
