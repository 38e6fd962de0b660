#pragma once
// A latest-value channel: one sender, any number of receivers. Each receiver
// remembers the last version it has seen; `changed()` waits for a newer one.
//
//   auto [tx, rx] = watch(false);
//   tx.send(true);                                  // wakes every changed()
//   auto later = tx.subscribe();                    // sees only later sends
//   auto r = co_await rx.changed();                 // expected<void, Error>
//   bool now = rx.borrow_and_update();
//
// When the sender is destroyed, `changed()` fails with ErrorCode::closed once
// the receiver has seen the last value. A pending `changed()` refers to its
// receiver: keep the receiver in place until it completes. Values are copied out under a lock;
// keep T small (flags, states, shared pointers).
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/async/detail/waiter.hpp"
#include "platform/async/error.hpp"

namespace platform::async {

namespace detail {

struct WatchCore {
  std::mutex mutex;  // guards everything here and the value of WatchShared; a leaf lock
  std::uint64_t version = 0;
  bool closed = false;
  WaitList waiters;

  // Call after changing the value and raising `version` under `mutex`; unlocks.
  void wake_all(std::unique_lock<std::mutex>& lock);
  void close();
};

template <class T>
struct WatchShared : WatchCore {
  explicit WatchShared(T initial) : value(std::move(initial)) {}
  T value;
};

}  // namespace detail

class [[nodiscard]] ChangedAwaiter : public detail::Waiter {
 public:
  ChangedAwaiter(std::shared_ptr<detail::WatchCore> core, std::uint64_t* seen) noexcept
      : core_(std::move(core)), seen_(seen) {}
  ChangedAwaiter(ChangedAwaiter&& other) noexcept : core_(std::move(other.core_)), seen_(other.seen_) {}
  ChangedAwaiter& operator=(ChangedAwaiter&&) = delete;
  ~ChangedAwaiter();

  bool await_ready() noexcept;
  bool await_suspend(std::coroutine_handle<> handle);
  // Marks the new version seen; ErrorCode::closed when the sender is gone and nothing new came.
  std::expected<void, Error> await_resume() noexcept;
  bool poll() noexcept override;

 private:
  std::shared_ptr<detail::WatchCore> core_;
  std::uint64_t* seen_;
  detail::WaitNode node_;
};

template <class T>
class WatchReceiver {
 public:
  T borrow() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->value;
  }
  // The current value, marked seen.
  T borrow_and_update() {
    std::lock_guard lock(shared_->mutex);
    seen_ = shared_->version;
    return shared_->value;
  }
  bool has_changed() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->version != seen_;
  }
  ChangedAwaiter changed() { return ChangedAwaiter(shared_, &seen_); }

 private:
  template <class U>
  friend class WatchSender;
  WatchReceiver(std::shared_ptr<detail::WatchShared<T>> shared, std::uint64_t seen)
      : shared_(std::move(shared)), seen_(seen) {}
  std::shared_ptr<detail::WatchShared<T>> shared_;
  std::uint64_t seen_;
};

template <class T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchShared<T>> shared) : shared_(std::move(shared)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      close();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ~WatchSender() { close(); }

  // Stores `value` as the latest (also with no receiver) and wakes every changed().
  void send(T value) {
    std::unique_lock lock(shared_->mutex);
    shared_->value = std::move(value);
    ++shared_->version;
    shared_->wake_all(lock);
  }
  // Changes the latest value in place with `modify(T&)` and wakes every
  // changed(), as one step: no send() comes between reading and storing.
  // `modify` runs under the channel's lock: keep it short, never wait in it.
  template <class F>
  void send_modify(F&& modify) {
    std::unique_lock lock(shared_->mutex);
    modify(shared_->value);
    ++shared_->version;
    shared_->wake_all(lock);
  }
  T borrow() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->value;
  }
  // A receiver that has seen the current value.
  WatchReceiver<T> subscribe() const {
    std::lock_guard lock(shared_->mutex);
    return WatchReceiver<T>(shared_, shared_->version);
  }

 private:
  void close() noexcept {
    if (shared_) std::exchange(shared_, nullptr)->close();
  }
  std::shared_ptr<detail::WatchShared<T>> shared_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto shared = std::make_shared<detail::WatchShared<T>>(std::move(initial));
  WatchSender<T> sender(shared);
  WatchReceiver<T> receiver = sender.subscribe();
  return {std::move(sender), std::move(receiver)};
}

}  // namespace platform::async
