/*
 * A wake-up signal for tasks, with two kinds of notification. notify_one() completes the longest
 * waiter or, when there is none, stores a permit for a later one. notify_waiters() completes every
 * awaiter created before it, queued or not, and stores nothing. Each awaiter records in its node
 * how it was completed, which decides whether its destructor has to pass the wake-up on.
 */
#include "platform/async/notify.hpp"

#include <mutex>
#include <vector>

namespace platform::async {

namespace detail {

struct NotifyState {
  std::mutex mutex;  // a leaf lock
  bool permit = false;
  std::uint64_t generation = 0;  // raised by every notify_waiters
  WaitList waiters;
};

namespace {

enum NotifyOutcome : int { notify_waiting = 0, notified_one = 1, notified_all = 2, notify_consumed = 3 };

Waker notify_one_locked(NotifyState& state) noexcept {
  if (WaitNode* node = state.waiters.pop_front()) {
    node->outcome = notified_one;
    return node->waker;
  }
  // The permit is a flag, not a count: two calls with nobody waiting let only one later awaiter
  // through.
  state.permit = true;
  return {};
}

// Completes the awaiter now when a notify_waiters came after it was created
// or a permit is stored.
bool ready_locked(NotifyState& state, std::uint64_t generation, WaitNode& node) noexcept {
  // The generation is checked first, so an awaiter completed by notify_waiters leaves a stored
  // permit for another. One created at generation 4 completes without queueing once the count is
  // 5.
  if (state.generation != generation) {
    node.outcome = notified_all;
  } else if (state.permit) {
    state.permit = false;
    node.outcome = notified_one;
  }
  return node.outcome != notify_waiting;
}

}  // namespace
}  // namespace detail

NotifiedAwaiter::NotifiedAwaiter(std::shared_ptr<detail::NotifyState> state, std::uint64_t generation) noexcept
    : state_(std::move(state)), generation_(generation) {}

NotifiedAwaiter::NotifiedAwaiter(NotifiedAwaiter&& other) noexcept
    : state_(std::move(other.state_)), generation_(other.generation_) {}

NotifiedAwaiter::~NotifiedAwaiter() {
  if (!state_) return;
  detail::Waker next;
  {
    std::lock_guard lock(state_->mutex);
    state_->waiters.remove(node_);
    // A wake-one that this awaiter received but never used goes to the next one.
    if (node_.outcome == detail::notified_one) next = detail::notify_one_locked(*state_);
  }
  next.wake();
}

bool NotifiedAwaiter::await_ready() noexcept {
  std::lock_guard lock(state_->mutex);
  return detail::ready_locked(*state_, generation_, node_);
}

bool NotifiedAwaiter::await_suspend(std::coroutine_handle<> handle) {
  detail::Waker waker = detail::suspend_here(handle, this);
  std::lock_guard lock(state_->mutex);
  // A notification may have come since await_ready(); checking and queueing under one lock means
  // it is not missed.
  if (detail::ready_locked(*state_, generation_, node_)) {
    detail::clear_suspension();
    return false;
  }
  node_.waker = std::move(waker);
  state_->waiters.push_back(node_);
  return true;
}

bool NotifiedAwaiter::poll() noexcept {
  std::lock_guard lock(state_->mutex);
  return node_.outcome != detail::notify_waiting;
}

void NotifiedAwaiter::await_resume() noexcept {
  std::lock_guard lock(state_->mutex);
  // Marks the wake-up as used, so that the destructor does not give it to another waiter.
  node_.outcome = detail::notify_consumed;
}

Notify::Notify() : state_(std::make_shared<detail::NotifyState>()) {}

Notify::~Notify() = default;

void Notify::notify_one() const {
  detail::Waker waker;
  {
    std::lock_guard lock(state_->mutex);
    waker = detail::notify_one_locked(*state_);
  }
  waker.wake();
}

void Notify::notify_waiters() const {
  std::vector<detail::Waker> wake;
  {
    std::lock_guard lock(state_->mutex);
    ++state_->generation;
    while (detail::WaitNode* node = state_->waiters.pop_front()) {
      // Unlike notified_one, this is not passed on if the awaiter is destroyed, as every waiter
      // gets its own.
      node->outcome = detail::notified_all;
      wake.push_back(node->waker);
    }
  }
  for (auto& waker : wake) waker.wake();
}

// The generation is fixed here, not at the co_await, so a notify_waiters() between the two still
// counts.
NotifiedAwaiter Notify::notified() const {
  std::lock_guard lock(state_->mutex);
  return NotifiedAwaiter(state_, state_->generation);
}

}  // namespace platform::async
