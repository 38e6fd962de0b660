/*
 * A mutex for coroutines: a task that finds it locked is suspended and queued instead of blocking
 * its thread. Unlocking hands ownership straight to the longest waiter, so `locked` stays true and
 * no newcomer can get in between. Ownership then passes from the awaiter's node to a MutexGuard,
 * which releases it when destroyed. The std::mutex inside only guards this bookkeeping and is not
 * held while a task owns the lock.
 */
#include "platform/async/mutex.hpp"

#include <mutex>
#include <utility>

namespace platform::async {

namespace detail {

struct MutexState {
  std::mutex mutex;  // a leaf lock
  bool locked = false;
  WaitList waiters;
};

namespace {

// Granted means the node owns the lock but no guard exists yet; taken means a guard has become
// responsible for releasing it.
enum LockOutcome : int { lock_waiting = 0, lock_granted = 1, lock_taken = 2 };

// Passes the lock to the longest waiter (it stays locked) or frees it.
// Returns the waiter to wake once `state.mutex` is released.
Waker unlock_locked(MutexState& state) noexcept {
  if (WaitNode* next = state.waiters.pop_front()) {
    next->outcome = lock_granted;
    return next->waker;
  }
  state.locked = false;
  return {};
}

void unlock(MutexState& state) noexcept {
  Waker next;
  {
    std::lock_guard lock(state.mutex);
    next = unlock_locked(state);
  }
  next.wake();
}

}  // namespace
}  // namespace detail

MutexGuard& MutexGuard::operator=(MutexGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

MutexGuard::~MutexGuard() { unlock(); }

void MutexGuard::unlock() noexcept {
  // The exchange empties the guard first, so unlocking again, or destroying it later, does
  // nothing.
  if (state_) detail::unlock(*std::exchange(state_, nullptr));
}

LockAwaiter::LockAwaiter(std::shared_ptr<detail::MutexState> state) noexcept : state_(std::move(state)) {}

// The node stays behind, so an awaiter may be moved only before it has queued or been granted the
// lock.
LockAwaiter::LockAwaiter(LockAwaiter&& other) noexcept : state_(std::move(other.state_)) {}

LockAwaiter::~LockAwaiter() {
  if (!state_) return;
  detail::Waker next;
  {
    std::lock_guard lock(state_->mutex);
    state_->waiters.remove(node_);
    // A lock granted but never taken must be passed on here, or it would stay locked with no
    // owner.
    if (node_.outcome == detail::lock_granted) next = detail::unlock_locked(*state_);
  }
  next.wake();
}

bool LockAwaiter::await_ready() noexcept {
  std::lock_guard lock(state_->mutex);
  if (state_->locked) return false;
  state_->locked = true;
  node_.outcome = detail::lock_granted;
  return true;
}

bool LockAwaiter::await_suspend(std::coroutine_handle<> handle) {
  detail::Waker waker = detail::suspend_here(handle, this);
  std::lock_guard lock(state_->mutex);
  // The holder may have unlocked since await_ready(), when this awaiter was not yet queued and
  // could not be handed the lock.
  if (!state_->locked) {
    state_->locked = true;
    node_.outcome = detail::lock_granted;
    detail::clear_suspension();
    return false;
  }
  node_.waker = std::move(waker);
  state_->waiters.push_back(node_);
  return true;
}

bool LockAwaiter::poll() noexcept {
  std::lock_guard lock(state_->mutex);
  return node_.outcome == detail::lock_granted;
}

MutexGuard LockAwaiter::await_resume() noexcept {
  {
    std::lock_guard lock(state_->mutex);
    // Keeps the destructor from releasing the lock a second time while the guard holds it.
    node_.outcome = detail::lock_taken;
  }
  return MutexGuard(state_);
}

Mutex::Mutex() : state_(std::make_shared<detail::MutexState>()) {}

Mutex::~Mutex() = default;

LockAwaiter Mutex::lock() const { return LockAwaiter(state_); }

std::optional<MutexGuard> Mutex::try_lock() const {
  std::lock_guard lock(state_->mutex);
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return MutexGuard(state_);
}

bool Mutex::is_locked() const noexcept {
  std::lock_guard lock(state_->mutex);
  return state_->locked;
}

}  // namespace platform::async
