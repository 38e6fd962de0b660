// One parked coroutine, woken from any thread. The small seam the channels
// of this library are built on: the state a waiter waits for lives beside
// the slot under the owner's mutex, so a wake can never slip between the
// check and the park.
//
// A parked coroutine usually holds its owner (a coroutine of the driver
// keeps the driver's state, which holds the slot, which holds the
// coroutine): a cycle that only a wake or a cancellation breaks. asio does
// not know about these waits, so each one is also registered with its
// execution context; when that context shuts down (an io_context being
// destroyed after its threads stopped) every wait still parked is taken out
// of its slot and its handler destroyed, which destroys the coroutine frames
// and lets their owners go.
#pragma once

#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/defer.hpp>
#include <asio/execution/context_as.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>
#include <asio/use_awaitable.hpp>

#include "locked_list.hpp"
#include "serial_executor.hpp"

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
  // On the waking thread itself, there and then, when the waiter's executor
  // is a SerialExecutor with nothing running (queued behind what runs
  // otherwise). For a client handing the driver a request: the driver
  // writes it from the client's thread instead of a sleeping one being
  // woken to. Only from outside the slot's lock (see WaitSlot::take_locked).
  here,
};

class WaitSlot;
class ParkedRegistry;

class Parked : private ListHook<Parked> {
 public:
  Parked(const Parked&) = delete;
  Parked& operator=(const Parked&) = delete;
  // Withdraws the registration.
  virtual ~Parked();
  // Resumes the waiter through its executor; `woken` is false on cancellation.
  virtual void complete(bool woken, Resume how) = 0;

 protected:
  // Registers with `context`'s registry; `owner` keeps `mutex` and `slot` alive.
  Parked(asio::execution_context& context, std::weak_ptr<void> owner, std::mutex& mutex, WaitSlot& slot);

 private:
  friend class ParkedRegistry;
  friend class LockedList<Parked>;
  ParkedRegistry* registry_;
  std::weak_ptr<void> owner_;
  std::mutex* mutex_;
  WaitSlot* slot_;
};

// The waits parked with one execution context (an asio service). No slot's
// mutex is taken while the list's lock is held.
class ParkedRegistry final : public ListService<Parked> {
 public:
  static inline asio::execution_context::id id;

  using ListService::ListService;

 private:
  // Takes every wait still parked out of its slot and destroys its handler.
  void shutdown() override;
};

template <class Handler>
class ParkedHandler final : public Parked {
 public:
  ParkedHandler(Handler handler, std::weak_ptr<void> owner, std::mutex& mutex, WaitSlot& slot)
      : Parked(context_of(handler), std::move(owner), mutex, slot), handler_(std::move(handler)) {}
  void complete(bool woken, Resume how) override {
    auto executor = asio::get_associated_executor(handler_);
    auto resume = [handler = std::move(handler_), woken]() mutable {
      // Cleared on the waiter's own executor, where cancellation is emitted.
      auto slot = asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) slot.clear();
      std::move(handler)(woken);
    };
    if constexpr (std::is_same_v<decltype(executor), asio::any_io_executor>) {
      if (how == Resume::here) {
        if (const auto* serial = executor.template target<SerialExecutor>()) {
          serial->run_here(std::move(resume));
          return;
        }
      }
    }
    if (how == Resume::continuation) {
      asio::defer(executor, std::move(resume));
    } else {
      asio::post(executor, std::move(resume));
    }
  }

 private:
  static asio::execution_context& context_of(const Handler& handler) {
    return asio::query(asio::get_associated_executor(handler), asio::execution::context_as<asio::execution_context&>);
  }

  Handler handler_;
};

class WaitSlot {
 public:
  // Caller holds the owner's mutex.
  void wake_locked(Resume how = Resume::post) {
    if (auto parked = take_locked()) parked->complete(true, how);
  }

  // Takes the parked waiter out, to be completed once the owner's mutex is
  // released (Resume::here runs it on the spot). Caller holds that mutex.
  std::unique_ptr<Parked> take_locked() { return std::move(parked_); }

  // Parks the calling coroutine unless `ready()` holds (checked under
  // `mutex`). True once woken (the caller checks its state again), false
  // when the wait was cancelled. `owner` keeps mutex and slot alive for a
  // cancellation that arrives late.
  template <class Ready>
  static asio::awaitable<bool> park(std::weak_ptr<void> owner, std::mutex& mutex, WaitSlot& slot, Ready ready) {
    auto initiation = [owner, &mutex, &slot, ready](auto handler) mutable {
      using Handler = decltype(handler);
      auto cancel = asio::get_associated_cancellation_slot(handler);
      auto parked = std::make_unique<ParkedHandler<Handler>>(std::move(handler), owner, mutex, slot);
      Parked* raw = parked.get();
      if (cancel.is_connected()) {
        cancel.assign([owner, &mutex, &slot, raw](asio::cancellation_type) {
          const auto alive = owner.lock();
          if (!alive) return;
          std::unique_ptr<Parked> mine = slot.take(mutex, raw);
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
  friend class ParkedRegistry;
  // The parked wait when it is still `raw`; nothing otherwise.
  std::unique_ptr<Parked> take(std::mutex& mutex, const Parked* raw) {
    std::lock_guard lock(mutex);
    if (parked_.get() != raw) return nullptr;
    return std::move(parked_);
  }

  std::unique_ptr<Parked> parked_;
};

}  // namespace sqlwire::detail
