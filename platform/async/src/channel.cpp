/*
 * The locking and waking part of a channel, shared by its senders and its one registered receiver.
 * A receiver checks ready_locked() and stores its waker under the same mutex, so no change falls
 * between the two steps.
 */
#include "platform/async/channel.hpp"

namespace platform::async::detail {

// Must be called with `lock` held and returns with it released, so the woken task does not run
// into the mutex.
void ChannelCore::wake_receiver(std::unique_lock<std::mutex>& lock) noexcept {
  Waker waker = std::move(receiver);
  receiver = Waker{};
  lock.unlock();
  waker.wake();
}

void ChannelCore::add_sender() noexcept {
  std::lock_guard lock(mutex);
  ++senders;
}

void ChannelCore::drop_sender() noexcept {
  std::unique_lock lock(mutex);
  if (--senders == 0) {
    wake_receiver(lock);
  }
}

void ChannelCore::close_receiver() noexcept {
  {
    std::lock_guard lock(mutex);
    receiver_closed = true;
  }
  // `room` may be null; then there are no permits to close or to give back.
  if (room) room->close();  // senders waiting for room fail at once
}

void ChannelCore::freed_place() noexcept {
  if (room) room->add_permits(1);
}

RecvAwaiterBase::~RecvAwaiterBase() {
  // An awaiter that never registered must not clear a waker it did not store.
  if (!registered_ || !core_) return;
  std::lock_guard lock(core_->mutex);
  core_->receiver = Waker{};
}

bool RecvAwaiterBase::await_ready() noexcept {
  std::lock_guard lock(core_->mutex);
  return core_->ready_locked();
}

bool RecvAwaiterBase::await_suspend(std::coroutine_handle<> handle) {
  Waker waker = suspend_here(handle, this);
  std::lock_guard lock(core_->mutex);
  if (core_->ready_locked()) {
    clear_suspension();
    return false;
  }
  core_->receiver = std::move(waker);
  registered_ = true;
  return true;
}

bool RecvAwaiterBase::poll() noexcept {
  std::lock_guard lock(core_->mutex);
  return core_->ready_locked();
}

}  // namespace platform::async::detail
