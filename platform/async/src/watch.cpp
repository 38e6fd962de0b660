/*
 * Lets tasks wait until a version counter differs from the one they last saw, or until the watch
 * closes. A waiter checks both again under the mutex before it queues, so a change just before
 * that is not missed.
 */
#include "platform/async/watch.hpp"

#include <vector>

namespace platform::async {

namespace detail {

// Takes a held lock and returns with it released, so woken tasks do not find the mutex still held
// here.
void WatchCore::wake_all(std::unique_lock<std::mutex>& lock) {
  std::vector<Waker> wake;
  while (WaitNode* node = waiters.pop_front()) wake.push_back(std::move(node->waker));
  lock.unlock();
  for (auto& waker : wake) waker.wake();
}

void WatchCore::close() {
  std::unique_lock lock(mutex);
  closed = true;
  wake_all(lock);
}

}  // namespace detail

ChangedAwaiter::~ChangedAwaiter() {
  if (!core_) return;
  std::lock_guard lock(core_->mutex);
  core_->waiters.remove(node_);
}

bool ChangedAwaiter::await_ready() noexcept {
  std::lock_guard lock(core_->mutex);
  return core_->version != *seen_ || core_->closed;
}

bool ChangedAwaiter::await_suspend(std::coroutine_handle<> handle) {
  detail::Waker waker = detail::suspend_here(handle, this);
  std::lock_guard lock(core_->mutex);
  if (core_->version != *seen_ || core_->closed) {
    detail::clear_suspension();
    return false;
  }
  node_.waker = std::move(waker);
  core_->waiters.push_back(node_);
  return true;
}

bool ChangedAwaiter::poll() noexcept {
  std::lock_guard lock(core_->mutex);
  return core_->version != *seen_ || core_->closed;
}

std::expected<void, Error> ChangedAwaiter::await_resume() noexcept {
  std::lock_guard lock(core_->mutex);
  // An unseen version wins over closing: with 3 seen and version 4 on a closed watch, this
  // succeeds and stores 4, and the next wait reports closed.
  if (core_->version != *seen_) {
    *seen_ = core_->version;
    return {};
  }
  return std::unexpected(Error{ErrorCode::closed, {}});
}

}  // namespace platform::async
