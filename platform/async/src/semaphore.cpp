/*
 * Hands out a counted number of permits to coroutines that wait in line. A request is met at once
 * when nobody queues and enough is free; otherwise its node joins the list, and returned permits
 * or a cancelled wait grant from the head. The state is held by shared_ptr, so permits and
 * awaiters may outlive the Semaphore. Wakers are collected under the mutex and called after it is
 * released.
 */
#include "platform/async/semaphore.hpp"

#include <mutex>
#include <utility>
#include <vector>

namespace platform::async {

namespace detail {

struct SemaphoreState {
  std::mutex mutex;  // a leaf lock
  std::size_t permits = 0;
  bool closed = false;
  WaitList waiters;  // first come, first served; node amount = permits asked
};

namespace {

// Where a request stands. The step from granted to taken hands the permits from the awaiter to a
// SemaphorePermit, so the awaiter's destructor gives back only what was granted but not collected.
enum PermitOutcome : int { permit_waiting = 0, permit_granted = 1, permit_closed = 2, permit_taken = 3 };

// Grants permits to waiters from the head while the head's request fits; a
// head that does not fit blocks those behind it (no barging).
void grant_locked(SemaphoreState& state, std::vector<Waker>& wake) {
  while (WaitNode* head = state.waiters.front()) {
    // With 3 permits and requests for 2, 2 and 1, the first leaves 1 permit, the second does not
    // fit, and the third keeps waiting although 1 would do.
    if (head->amount > state.permits) return;
    state.permits -= head->amount;
    state.waiters.pop_front();
    head->outcome = permit_granted;
    // The waker is copied out because the node's owner may poll, see the outcome and be destroyed
    // once the lock is free.
    wake.push_back(head->waker);
  }
}

void give_back(SemaphoreState& state, std::size_t count) noexcept {
  std::vector<Waker> wake;
  {
    std::lock_guard lock(state.mutex);
    state.permits += count;
    grant_locked(state, wake);
  }
  for (auto& waker : wake) waker.wake();
}

// True when `count` permits can be taken now; takes them.
bool take_now_locked(SemaphoreState& state, std::size_t count) noexcept {
  if (!state.waiters.empty() || state.permits < count) return false;
  state.permits -= count;
  return true;
}

}  // namespace
}  // namespace detail

SemaphorePermit::SemaphorePermit(SemaphorePermit&& other) noexcept
    : state_(std::move(other.state_)), count_(std::exchange(other.count_, 0)) {}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

SemaphorePermit::~SemaphorePermit() { release(); }

void SemaphorePermit::forget() noexcept {
  state_.reset();
  count_ = 0;
}

void SemaphorePermit::release() noexcept {
  // Moved-from, forgotten and already released permits fail this test, so nothing is given back
  // twice.
  if (state_ && count_ > 0) detail::give_back(*state_, count_);
  state_.reset();
  count_ = 0;
}

AcquireAwaiter::AcquireAwaiter(std::shared_ptr<detail::SemaphoreState> state, std::size_t count) noexcept
    : state_(std::move(state)) {
  node_.amount = count;
}

// Carries over only the request, not the node's links or outcome, so an awaiter must be moved
// before it is awaited. The source is left without state, and its destructor does nothing.
AcquireAwaiter::AcquireAwaiter(AcquireAwaiter&& other) noexcept : state_(std::move(other.state_)) {
  node_.amount = other.node_.amount;
}

AcquireAwaiter::~AcquireAwaiter() {
  if (!state_) return;
  std::vector<detail::Waker> wake;
  {
    std::lock_guard lock(state_->mutex);
    if (node_.linked) {
      // Leaving the head may let the requests behind it through.
      state_->waiters.remove(node_);
      detail::grant_locked(*state_, wake);
    } else if (node_.outcome == detail::permit_granted) {
      // Granted but not resumed, as when the task is aborted between the grant and its next poll:
      // the permits go back, or they would be lost.
      state_->permits += node_.amount;
      detail::grant_locked(*state_, wake);
    }
  }
  for (auto& waker : wake) waker.wake();
}

bool AcquireAwaiter::await_ready() noexcept {
  std::lock_guard lock(state_->mutex);
  if (state_->closed) {
    node_.outcome = detail::permit_closed;
  } else if (detail::take_now_locked(*state_, node_.amount)) {
    node_.outcome = detail::permit_granted;
  }
  return node_.outcome != detail::permit_waiting;
}

bool AcquireAwaiter::await_suspend(std::coroutine_handle<> handle) {
  // The waker must exist before the node is queued, since a grant may come from another thread the
  // moment the lock is released.
  detail::Waker waker = detail::suspend_here(handle, this);
  std::lock_guard lock(state_->mutex);
  // Permits may have come back, or the semaphore closed, since await_ready let go of the lock;
  // queueing without this second look could miss that wake.
  if (state_->closed) {
    node_.outcome = detail::permit_closed;
  } else if (detail::take_now_locked(*state_, node_.amount)) {
    node_.outcome = detail::permit_granted;
  } else {
    node_.waker = std::move(waker);
    state_->waiters.push_back(node_);
    return true;
  }
  detail::clear_suspension();
  return false;
}

bool AcquireAwaiter::poll() noexcept {
  std::lock_guard lock(state_->mutex);
  return node_.outcome != detail::permit_waiting;
}

std::expected<SemaphorePermit, Error> AcquireAwaiter::await_resume() noexcept {
  std::lock_guard lock(state_->mutex);
  if (node_.outcome == detail::permit_closed) return std::unexpected(Error{ErrorCode::closed, {}});
  node_.outcome = detail::permit_taken;
  return SemaphorePermit(state_, node_.amount);
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>()) {
  state_->permits = permits;
}

Semaphore::~Semaphore() = default;

AcquireAwaiter Semaphore::acquire(std::size_t count) const { return AcquireAwaiter(state_, count); }

std::expected<SemaphorePermit, Error> Semaphore::try_acquire(std::size_t count) const {
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return std::unexpected(Error{ErrorCode::closed, {}});
  if (!detail::take_now_locked(*state_, count)) return std::unexpected(Error{ErrorCode::would_block, {}});
  return SemaphorePermit(state_, count);
}

void Semaphore::add_permits(std::size_t count) const { detail::give_back(*state_, count); }

std::size_t Semaphore::available_permits() const noexcept {
  std::lock_guard lock(state_->mutex);
  return state_->permits;
}

void Semaphore::close() const {
  std::vector<detail::Waker> wake;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    while (detail::WaitNode* node = state_->waiters.pop_front()) {
      node->outcome = detail::permit_closed;
      wake.push_back(node->waker);
    }
  }
  for (auto& waker : wake) waker.wake();
}

bool Semaphore::is_closed() const noexcept {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

}  // namespace platform::async
