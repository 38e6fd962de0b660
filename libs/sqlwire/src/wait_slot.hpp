// One parked coroutine, woken from any thread. The small seam the channels
// of this library are built on: the state a waiter waits for lives beside
// the slot under the owner's mutex, so a wake can never slip between the
// check and the park.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/defer.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace sqlwire::detail {

// How a woken waiter is resumed.
enum class Resume {
  // Through its executor like any new work: another thread may take it at
  // once. For wakes from a client's task, which goes on running after it.
  post,
  // As a continuation of the waking handler: on a runtime thread it runs
  // there once that handler returns, no sleeping thread being woken for it.
  // Only for the connection's driver, which hands over a batch and goes
  // straight back to its socket; never before long work, as nothing else
  // can take the waiter until the waking handler returns.
  continuation,
};

class Parked {
 public:
  virtual ~Parked() = default;
  // Resumes the waiter through its executor; `woken` is false on cancellation.
  virtual void complete(bool woken, Resume how) = 0;
};

template <class Handler>
class ParkedHandler final : public Parked {
 public:
  explicit ParkedHandler(Handler handler) : handler_(std::move(handler)) {}
  void complete(bool woken, Resume how) override {
    auto executor = asio::get_associated_executor(handler_);
    auto resume = [handler = std::move(handler_), woken]() mutable {
      // Cleared on the waiter's own executor, where cancellation is emitted.
      auto slot = asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) slot.clear();
      std::move(handler)(woken);
    };
    if (how == Resume::continuation) {
      asio::defer(executor, std::move(resume));
    } else {
      asio::post(executor, std::move(resume));
    }
  }

 private:
  Handler handler_;
};

class WaitSlot {
 public:
  // Caller holds the owner's mutex.
  void wake_locked(Resume how = Resume::post) {
    if (parked_) {
      auto parked = std::move(parked_);
      parked->complete(true, how);
    }
  }

  // Parks the calling coroutine unless `ready()` holds (checked under
  // `mutex`). True once woken (the caller checks its state again), false
  // when the wait was cancelled. `owner` keeps mutex and slot alive for a
  // cancellation that arrives late.
  template <class Ready>
  static asio::awaitable<bool> park(std::weak_ptr<void> owner, std::mutex& mutex, WaitSlot& slot, Ready ready) {
    auto initiation = [owner, &mutex, &slot, ready](auto handler) mutable {
      using Handler = decltype(handler);
      auto cancel = asio::get_associated_cancellation_slot(handler);
      auto parked = std::make_unique<ParkedHandler<Handler>>(std::move(handler));
      Parked* raw = parked.get();
      if (cancel.is_connected()) {
        cancel.assign([owner, &mutex, &slot, raw](asio::cancellation_type) {
          const auto alive = owner.lock();
          if (!alive) return;
          std::unique_ptr<Parked> mine;
          {
            std::lock_guard lock(mutex);
            if (slot.parked_.get() == raw) mine = std::move(slot.parked_);
          }
          if (mine) mine->complete(false, Resume::post);
        });
      }
      std::lock_guard lock(mutex);
      if (ready()) {
        // The parking coroutine suspends as soon as this returns.
        parked->complete(true, Resume::continuation);
        return;
      }
      slot.parked_ = std::move(parked);
    };
    auto op =
        asio::async_initiate<const asio::use_awaitable_t<>, void(bool)>(std::move(initiation), asio::use_awaitable);
    co_return co_await std::move(op);
  }

 private:
  std::unique_ptr<Parked> parked_;
};

}  // namespace sqlwire::detail
