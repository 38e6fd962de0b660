#pragma once
// The async runtime: worker threads that poll tasks and take turns running
// one asio io_context, a separate pool for blocking work, and a clock.
//
// The application makes one shared runtime at start-up and shuts it down at
// exit; tests make their own instance (often with a ManualClock):
//
//   platform::async::init_shared_runtime();                   // main()
//   auto cfg = platform::async::block_on(load_config());      // start-up step
//   auto h = platform::async::spawn(refresh_loop());          // from anywhere
//   platform::async::shutdown_shared_runtime();               // exit
//
//   Runtime rt({.worker_threads = 2, .clock = manual_clock}); // a test
//   auto r = rt.block_on(my_task());
//
// `spawn` and the awaitables use the runtime of the task they run in, and the
// shared runtime outside tasks. Sockets and TLS streams are created on
// `io_context()`.
#include <cstddef>
#include <expected>
#include <memory>

#include "platform/async/clock.hpp"
#include "platform/async/join_handle.hpp"
#include "platform/async/task.hpp"

namespace asio {
class io_context;
}

namespace platform::async {

namespace detail {
class BlockingPool;
struct Worker;
}

struct RuntimeOptions {
  std::size_t worker_threads = 0;          // 0: hardware threads, at least 2
  std::size_t max_blocking_threads = 64;   // started on demand
  std::shared_ptr<Clock> clock = nullptr;  // null: a RealClock
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  // Same as shutdown(), then destroys the io_context: each handler still
  // queued there (a cancellation posted by an aborted task that no thread
  // ran any more) is destroyed with the coroutine frames it holds, and so is
  // each wait an asio library parked with the io_context (asio_awaitable.hpp).
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Aborts every task, waits until their frames are destroyed (guards ran),
  // then stops the worker and blocking threads (a running blocking job is
  // waited for). Tasks spawned afterwards are cancelled at once. Idempotent.
  // Must not be called from one of this runtime's threads.
  void shutdown();

  template <class T>
  JoinHandle<T> spawn(Task<T> task) {
    auto core = std::make_shared<detail::SpawnedTask<T>>(*this, std::move(task));
    start(core);
    return JoinHandle<T>(std::move(core));
  }

  // Runs `task` on this runtime and blocks the calling thread until it ends.
  // The calling thread polls it first, up to its first suspension; whoever
  // wakes it then polls it on (as for any task). Must not be called from a
  // task (it would block a worker thread).
  template <class T>
  std::expected<T, Error> block_on(Task<T> task) {
    auto core = std::make_shared<detail::SpawnedTask<T>>(*this, std::move(task));
    start_here(core);
    wait_finished(*core);
    return core->take_result();
  }

  asio::io_context& io_context() noexcept;
  Clock& clock() const noexcept { return *clock_; }
  const std::shared_ptr<Clock>& clock_ptr() const noexcept { return clock_; }
  detail::BlockingPool& blocking_pool() noexcept { return *blocking_; }

 private:
  friend class detail::TaskCore;
  void start(std::shared_ptr<detail::TaskCore> core);
  // start() for block_on: the first poll runs on the calling thread.
  void start_here(std::shared_ptr<detail::TaskCore> core);
  void wait_finished(detail::TaskCore& core);
  // Schedules a poll of a woken task: on one of this runtime's workers it
  // runs there next, without another thread being woken for it.
  void post(std::shared_ptr<detail::TaskCore> core) noexcept;
  // The same (see TaskCore::wake_as_continuation).
  void defer(std::shared_ptr<detail::TaskCore> core) noexcept;
  // A task woken while it was being polled: polled again behind the queued work.
  void requeue(std::shared_ptr<detail::TaskCore> core) noexcept;
  // To the shared queue; `wake_someone`: a parked worker (or the driver) takes it.
  void enqueue(std::shared_ptr<detail::TaskCore> core, bool wake_someone) noexcept;
  std::shared_ptr<detail::TaskCore> take(detail::Worker& worker);
  void work(detail::Worker& worker);
  void drive(detail::Worker& worker);
  void forget(detail::TaskCore& core) noexcept;

  struct State;
  std::shared_ptr<Clock> clock_;
  std::unique_ptr<detail::BlockingPool> blocking_;
  std::unique_ptr<State> state_;
};

// The shared async runtime. init twice without shutdown aborts the process.
Runtime& init_shared_runtime(RuntimeOptions options = {});
// Shuts the shared runtime down (Runtime::shutdown), then destroys it. While
// it shuts down it is still the shared runtime: whatever asks for it then (a
// job between two steps, a blocking job) gets it closing, and what it spawns
// ends cancelled without running.
void shutdown_shared_runtime();
bool has_shared_runtime() noexcept;
Runtime& shared_runtime();  // aborts when not initialised

// The runtime of the running task, else the shared runtime.
Runtime& current_runtime();

template <class T>
JoinHandle<T> spawn(Task<T> task) {
  return current_runtime().spawn(std::move(task));
}

// Runs `task` on the shared runtime and waits for it (start-up steps only).
template <class T>
std::expected<T, Error> block_on(Task<T> task) {
  return shared_runtime().block_on(std::move(task));
}

}  // namespace platform::async
