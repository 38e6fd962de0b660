// Runs handlers one at a time and in order, like an asio strand, on the
// threads of an io_context. One thing more: `run_here` lets a thread that
// finds nothing running take the handler there and then.
//
// That is what a client's request needs. Queued through a strand, it waits
// for a thread of the io_context to wake and write it, a hand-over on the
// way to every answer. Run by the thread that asked, the driver writes it at
// once, and the bytes leave from that thread. On a plain socket the write
// is a non-blocking one that wakes nobody. Over TLS the session's handlers
// run here too: asio writes to the socket on the spot when no other write
// is waiting, and the io_context is woken only for the write's completion,
// while the server is already at work.
//
// Everything else behaves as on a strand: a handler dispatched from a thread
// of the io_context runs there when nothing is running, one dispatched from
// within a handler of this executor runs at once, and posted ones queue.
#pragma once

#include <concepts>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/execution.hpp>
#include <asio/execution_context.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/require.hpp>

#include "locked_list.hpp"

namespace asio {
class io_context;
}

namespace sqlwire::detail {

class SerialRegistry;

// What the inner executor answers to, and so this one too.
template <class Property>
concept InnerQuery = asio::can_query<const asio::any_io_executor&, Property>::value;
template <class Property>
concept InnerRequire = asio::can_require<const asio::any_io_executor&, Property>::value;
template <class Property>
concept InnerPrefer = asio::can_prefer<const asio::any_io_executor&, Property>::value;

class SerialExecutor {
 public:
  using Function = std::move_only_function<void()>;

  // A new serial order on the context of `inner` (an io_context's executor).
  // Exactly that type: a converting constructor would make asio ask whether
  // this type is an executor while it decides how to copy one.
  template <std::same_as<asio::any_io_executor> Inner>
  explicit SerialExecutor(const Inner& inner) : SerialExecutor(make_impl(inner), inner) {}

  SerialExecutor(const SerialExecutor&) noexcept = default;
  SerialExecutor(SerialExecutor&&) noexcept = default;
  SerialExecutor& operator=(const SerialExecutor&) noexcept = default;
  SerialExecutor& operator=(SerialExecutor&&) noexcept = default;
  ~SerialExecutor() = default;

  // Properties are those of the inner executor: its context, and whether a
  // handler may run inside `execute` (blocking.possibly, as for dispatch) or
  // never does (post, defer).
  template <InnerQuery Property>
  decltype(auto) query(const Property& property) const noexcept {
    return asio::query(inner_, property);
  }
  template <InnerRequire Property>
  SerialExecutor require(const Property& property) const {
    return SerialExecutor(impl_, asio::require(inner_, property));
  }
  template <InnerPrefer Property>
  SerialExecutor prefer(const Property& property) const {
    return SerialExecutor(impl_, asio::prefer(inner_, property));
  }

  template <class F>
  void execute(F&& f) const {
    execute_function(Function(std::forward<F>(f)));
  }

  // Runs `f` on this thread when no handler of this executor is running
  // (nor queued), or queues it behind the ones that are. Never nests inside
  // a handler of this executor: from one, `f` queues.
  void run_here(Function f) const;

  // True on a thread running one of this executor's handlers.
  bool running_in_this_thread() const noexcept;

  friend bool operator==(const SerialExecutor& a, const SerialExecutor& b) noexcept {
    return a.impl_ == b.impl_ && a.inner_ == b.inner_;
  }
  friend bool operator!=(const SerialExecutor& a, const SerialExecutor& b) noexcept { return !(a == b); }

  struct Impl;

 private:
  SerialExecutor(std::shared_ptr<Impl> impl, asio::any_io_executor inner) noexcept
      : impl_(std::move(impl)), inner_(std::move(inner)) {}

  static std::shared_ptr<Impl> make_impl(const asio::any_io_executor& inner);
  // True on a thread running the io_context.
  bool on_io_thread() const;
  void execute_function(Function f) const;
  // Runs `f` now when nothing is running, or queues it. `drain_here`: what
  // queued meanwhile runs on this thread too (a thread of the io_context);
  // otherwise it goes to the io_context.
  void run_or_queue(Function f, bool drain_here) const;
  // What became of a handler handed over.
  enum class Admitted {
    run,      // nothing was running: the caller runs it now, holding the executor
    first,    // queued with nothing before it: a drain must be scheduled
    queued,   // queued behind what runs or is queued
    dropped,  // the context has shut down: destroyed instead
  };
  // `run_if_idle`: the caller will run `f` itself when nothing is running.
  Admitted admit(Function& f, bool run_if_idle) const;
  // Runs the queue on this thread; the caller holds the executor (busy).
  void drain() const;
  // Lets the executor go after this thread's turn, or hands the rest of the
  // queue to the io_context.
  void release(bool drain_here) const;
  void schedule() const;

  std::shared_ptr<Impl> impl_;
  asio::any_io_executor inner_;
};

struct SerialExecutor::Impl : std::enable_shared_from_this<SerialExecutor::Impl>, ListHook<SerialExecutor::Impl> {
  explicit Impl(asio::execution_context& context);
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl();

  std::mutex mutex;  // a leaf lock: no handler runs while it is held
  std::deque<Function> queue;
  bool busy = false;               // a thread runs this executor's handlers, or a drain is scheduled
  bool shut = false;               // the context has shut down: handlers are destroyed, not queued
  asio::io_context* io = nullptr;  // the context as an io_context, to know its threads
  SerialRegistry* registry = nullptr;
};

// The serial executors of one execution context. When the context shuts
// down, a drain still scheduled is destroyed without running, and the
// handlers it would have run hold frames that hold the executor: every queue
// is emptied then, which destroys those frames and lets their owners go.
class SerialRegistry final : public ListService<SerialExecutor::Impl> {
 public:
  static inline asio::execution_context::id id;

  using ListService::ListService;

 private:
  void shutdown() override;
};

}  // namespace sqlwire::detail
