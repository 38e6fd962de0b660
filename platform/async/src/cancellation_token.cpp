#include "platform/async/cancellation_token.hpp"

#include <atomic>
#include <mutex>
#include <vector>

namespace platform::async {

namespace detail {

struct TokenState {
  std::mutex mutex;  // guards waiters and children; a leaf lock (children are cancelled after it is released)
  std::atomic<bool> cancelled{false};
  WaitList waiters;
  std::vector<std::weak_ptr<TokenState>> children;
};

namespace {

void cancel_state(const std::shared_ptr<TokenState>& state) {
  std::vector<Waker> wake;
  std::vector<std::shared_ptr<TokenState>> children;
  {
    std::lock_guard lock(state->mutex);
    if (state->cancelled.load(std::memory_order_relaxed)) return;
    // Set under the lock: a waiter checks and registers under the same
    // lock, so it either sees the flag or is in the list taken here.
    state->cancelled.store(true, std::memory_order_release);
    while (WaitNode* node = state->waiters.pop_front()) wake.push_back(std::move(node->waker));
    for (auto& weak : state->children) {
      if (auto child = weak.lock()) children.push_back(std::move(child));
    }
    state->children.clear();
  }
  for (auto& waker : wake) waker.wake();
  for (auto& child : children) cancel_state(child);
}

}  // namespace
}  // namespace detail

CancellationToken::CancellationToken() : state_(std::make_shared<detail::TokenState>()) {}

void CancellationToken::cancel() const { detail::cancel_state(state_); }

bool CancellationToken::is_cancelled() const noexcept { return state_->cancelled.load(std::memory_order_acquire); }

CancellationToken CancellationToken::child_token() const {
  auto child = std::make_shared<detail::TokenState>();
  std::lock_guard lock(state_->mutex);
  if (state_->cancelled.load(std::memory_order_relaxed)) {
    child->cancelled.store(true, std::memory_order_release);
  } else {
    // Forget children that are gone, so a long-lived parent does not grow.
    std::erase_if(state_->children, [](const std::weak_ptr<detail::TokenState>& w) { return w.expired(); });
    state_->children.push_back(child);
  }
  return CancellationToken(std::move(child));
}

CancelledAwaiter CancellationToken::cancelled() const { return CancelledAwaiter(state_); }

CancelledAwaiter::CancelledAwaiter(std::shared_ptr<detail::TokenState> state) noexcept : state_(std::move(state)) {}

CancelledAwaiter::CancelledAwaiter(CancelledAwaiter&& other) noexcept : state_(std::move(other.state_)) {}

CancelledAwaiter::~CancelledAwaiter() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->waiters.remove(node_);
}

bool CancelledAwaiter::await_ready() const noexcept { return state_->cancelled.load(std::memory_order_acquire); }

bool CancelledAwaiter::await_suspend(std::coroutine_handle<> handle) {
  detail::Waker waker = detail::suspend_here(handle, this);
  std::lock_guard lock(state_->mutex);
  if (state_->cancelled.load(std::memory_order_relaxed)) {
    detail::clear_suspension();
    return false;
  }
  node_.waker = std::move(waker);
  state_->waiters.push_back(node_);
  return true;
}

bool CancelledAwaiter::poll() noexcept { return state_->cancelled.load(std::memory_order_acquire); }

}  // namespace platform::async
