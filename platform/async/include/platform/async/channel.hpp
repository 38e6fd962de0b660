#pragma once
// Multi-producer, single-consumer channels.
// - channel<T>(): unbounded; sending never waits.
// - bounded_channel<T>(capacity): at most `capacity` values wait unread;
//   `co_await tx.send(v)` waits for room, senders served first come first served.
// A channel closes when its last sender is destroyed; `recv()` then yields
// what is still queued and after that an empty optional.
//
//   auto [tx, rx] = channel<Progress>();
//   spawn(worker(tx));                         // senders copy
//   while (std::optional<Progress> p = co_await rx.recv()) { ... }
//
//   auto [pages, reader] = bounded_channel<Page>(8);
//   auto sent = pages.send(std::move(page));   // Task<expected<void, Error>>
//   std::expected<void, Error> ok = co_await std::move(sent);
//
// Once the Receiver is closed or destroyed, sends (and senders waiting for
// room) fail with ErrorCode::closed and the value is dropped.
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/async/detail/waiter.hpp"
#include "platform/async/error.hpp"
#include "platform/async/semaphore.hpp"
#include "platform/async/task.hpp"

namespace platform::async {

namespace detail {

struct ChannelCore {
  std::mutex mutex;  // guards everything here and the queue of ChannelShared; a leaf lock
  std::size_t senders = 1;
  std::size_t queued = 0;
  bool receiver_closed = false;
  Waker receiver;                   // the waiting recv, if any
  std::shared_ptr<Semaphore> room;  // bounded channels: one permit per free place

  bool ready_locked() const noexcept { return queued > 0 || senders == 0 || receiver_closed; }
  // Unlocks and wakes the waiting receiver.
  void wake_receiver(std::unique_lock<std::mutex>& lock) noexcept;
  void add_sender() noexcept;
  void drop_sender() noexcept;
  void close_receiver() noexcept;
  void freed_place() noexcept;  // a value was taken out; call without the lock
};

template <class T>
struct ChannelShared : ChannelCore {
  std::deque<T> queue;

  std::expected<void, Error> push(T value) {
    std::unique_lock lock(mutex);
    if (receiver_closed) return std::unexpected(Error{ErrorCode::closed, {}});
    queue.push_back(std::move(value));
    ++queued;
    wake_receiver(lock);
    return {};
  }
  std::optional<T> pop() {
    std::optional<T> value;
    {
      std::lock_guard lock(mutex);
      if (queue.empty()) return value;
      value.emplace(std::move(queue.front()));
      queue.pop_front();
      --queued;
    }
    freed_place();
    return value;
  }
};

class RecvAwaiterBase : public Waiter {
 public:
  explicit RecvAwaiterBase(std::shared_ptr<ChannelCore> core) noexcept : core_(std::move(core)) {}
  RecvAwaiterBase(RecvAwaiterBase&&) noexcept = default;
  ~RecvAwaiterBase();
  bool await_ready() noexcept;
  bool await_suspend(std::coroutine_handle<> handle);
  bool poll() noexcept override;

 protected:
  std::shared_ptr<ChannelCore> core_;
  bool registered_ = false;
};

}  // namespace detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelShared<T>> shared) noexcept : shared_(std::move(shared)) {}
  Sender(const Sender& other) noexcept : shared_(other.shared_) {
    if (shared_) shared_->add_sender();
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~Sender() {
    if (shared_) shared_->drop_sender();
  }

  std::expected<void, Error> send(T value) const { return shared_->push(std::move(value)); }
  bool is_closed() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->receiver_closed;
  }

 private:
  std::shared_ptr<detail::ChannelShared<T>> shared_;
};

template <class T>
class [[nodiscard]] RecvAwaiter : public detail::RecvAwaiterBase {
 public:
  explicit RecvAwaiter(std::shared_ptr<detail::ChannelShared<T>> shared) noexcept
      : detail::RecvAwaiterBase(shared), shared_(std::move(shared)) {}
  // The next value; empty once the channel is closed and drained.
  std::optional<T> await_resume() { return shared_->pop(); }

 private:
  std::shared_ptr<detail::ChannelShared<T>> shared_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelShared<T>> shared) noexcept : shared_(std::move(shared)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // Leaves nothing half-taken when abandoned: a value is removed only when
  // the awaiting task resumes with it.
  RecvAwaiter<T> recv() const { return RecvAwaiter<T>(shared_); }
  // A queued value, never waits.
  std::optional<T> try_recv() const { return shared_->pop(); }
  // Refuses further sends; what is queued can still be received.
  void close() noexcept {
    if (shared_) shared_->close_receiver();
  }

 private:
  std::shared_ptr<detail::ChannelShared<T>> shared_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto shared = std::make_shared<detail::ChannelShared<T>>();
  return {Sender<T>(shared), Receiver<T>(shared)};
}

namespace detail {

template <class T>
Task<std::expected<void, Error>> bounded_send(std::shared_ptr<ChannelShared<T>> shared, T value) {
  AcquireAwaiter place = shared->room->acquire();
  std::expected<SemaphorePermit, Error> permit = co_await place;
  if (!permit) co_return std::unexpected(permit.error());
  permit->forget();  // the place comes back when the receiver takes a value
  co_return shared->push(std::move(value));
}

}  // namespace detail

template <class T>
class BoundedSender {
 public:
  explicit BoundedSender(std::shared_ptr<detail::ChannelShared<T>> shared) noexcept : shared_(std::move(shared)) {}
  BoundedSender(const BoundedSender& other) noexcept : shared_(other.shared_) {
    if (shared_) shared_->add_sender();
  }
  BoundedSender(BoundedSender&& other) noexcept = default;
  BoundedSender& operator=(BoundedSender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~BoundedSender() {
    if (shared_) shared_->drop_sender();
  }

  // Waits for a free place, then queues `value`. Abandoned while waiting, it
  // queues nothing and keeps no place.
  Task<std::expected<void, Error>> send(T value) const { return detail::bounded_send(shared_, std::move(value)); }
  // ErrorCode::would_block when the channel is full (or others wait for room).
  std::expected<void, Error> try_send(T value) const {
    std::expected<SemaphorePermit, Error> permit = shared_->room->try_acquire();
    if (!permit) return std::unexpected(permit.error());
    permit->forget();
    return shared_->push(std::move(value));
  }

 private:
  std::shared_ptr<detail::ChannelShared<T>> shared_;
};

// `capacity` of at least 1.
template <class T>
std::pair<BoundedSender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  auto shared = std::make_shared<detail::ChannelShared<T>>();
  shared->room = std::make_shared<Semaphore>(capacity < 1 ? 1 : capacity);
  return {BoundedSender<T>(shared), Receiver<T>(shared)};
}

}  // namespace platform::async
