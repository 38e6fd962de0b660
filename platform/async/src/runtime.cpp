#include "platform/async/runtime.hpp"

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/async/real_clock.hpp"
#include "platform/async/run_blocking.hpp"
#include "poll_context.hpp"

namespace platform::async {

namespace {
thread_local Runtime* tl_worker_of = nullptr;

std::mutex shared_mutex;
std::unique_ptr<Runtime> shared_instance;

// After this many polls in a row from a worker's own next slot, the shared
// queue goes first once, so two tasks waking each other cannot hold back
// what waits there.
constexpr int kNextSlotStreak = 16;
}  // namespace

// Scheduling. Tasks are polled by the workers from queues of our own; the
// io_context (sockets, timers, strands) is run by at most one idle worker
// at a time, the driver. asio's own scheduler, run by many threads, wakes a
// second thread for its reactor each time one takes a completion, and a
// third for each handler posted: two or three thread switches per socket
// read. Here:
// - a task woken on a worker (by an I/O completion the driver ran, or by a
//   task being polled) goes to that worker's next slot and runs there as
//   soon as the current handler or poll returns, with no other thread woken;
// - work another worker must take (a task woken from another thread, a new
//   task, a task displaced from a full next slot, a queue longer than the
//   worker taking from it) goes to the shared queue, and one parked worker
//   is woken for it; when none is parked, the driver is interrupted;
// - a worker with nothing to poll becomes the driver when there is none, or
//   parks. The driver leaves the io_context as soon as a task is ready for
//   it; the I/O then waits for the next idle worker, as a completion hands
//   its task over on the same thread anyway.
namespace detail {
struct Worker {
  Runtime* runtime = nullptr;
  std::shared_ptr<detail::TaskCore> next;  // this thread only
  int streak = 0;
};
}  // namespace detail

namespace {
thread_local detail::Worker* tl_worker = nullptr;
}  // namespace

struct Runtime::State {
  explicit State(std::size_t threads) : io(1), workers(threads) {}
  // One thread at a time runs it: completions it posts stay on that thread.
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<detail::Worker> workers;
  std::vector<std::thread> threads;
  // Interruptions of the driver in progress. A post to the io_context from
  // a timer or blocking thread may still be inside asio when the task it
  // was for has already finished.
  std::atomic<int> posting{0};

  std::mutex queue_mutex;  // guards the fields below; a leaf lock
  std::condition_variable unparked;
  std::deque<std::shared_ptr<detail::TaskCore>> queue;
  std::atomic<std::size_t> queued{0};  // queue.size(), read without the lock
  std::size_t parked = 0;              // workers waiting on `unparked`
  std::size_t to_unpark = 0;           // of those, woken and not yet running
  detail::Worker* driver = nullptr;            // the worker running the io_context
  bool driver_interrupted = false;     // since it entered
  bool stopping = false;

  std::mutex mutex;  // guards the fields below; a leaf lock
  std::condition_variable all_finished;
  std::unordered_map<TaskId, std::shared_ptr<detail::TaskCore>> tasks;
  bool closing = false;
  bool stopped = false;

  // Counts `core` among the tasks; false once the runtime is closing.
  bool admit(const std::shared_ptr<detail::TaskCore>& core) {
    std::lock_guard lock(mutex);
    if (closing) return false;
    tasks.emplace(core->id(), core);
    return true;
  }
};

Runtime::Runtime(RuntimeOptions options)
    : clock_(options.clock ? std::move(options.clock) : std::make_shared<RealClock>()),
      blocking_(std::make_unique<detail::BlockingPool>(std::max<std::size_t>(1, options.max_blocking_threads))) {
  std::size_t threads = options.worker_threads;
  if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
  state_ = std::make_unique<State>(threads);
  state_->work.emplace(state_->io.get_executor());
  for (std::size_t i = 0; i < threads; ++i) {
    detail::Worker* worker = &state_->workers[i];
    worker->runtime = this;
    state_->threads.emplace_back([this, worker] {
      tl_worker_of = this;
      tl_worker = worker;
      work(*worker);
      tl_worker = nullptr;
      tl_worker_of = nullptr;
    });
  }
}

Runtime::~Runtime() { shutdown(); }

asio::io_context& Runtime::io_context() noexcept { return state_->io; }

void Runtime::start(std::shared_ptr<detail::TaskCore> core) {
  if (state_->admit(core)) {
    // A new task is work of its own: it goes where a free worker takes it.
    core->wake_new();
  } else {
    core->finish_without_running();
  }
}

void Runtime::start_here(std::shared_ptr<detail::TaskCore> core) {
  if (detail::in_task() || tl_worker_of != nullptr) detail::fatal("block_on called on a runtime thread");
  if (!state_->admit(core)) {
    core->finish_without_running();
    return;
  }
  // The caller is about to block anyway: its thread polls the task up to
  // its first suspension, instead of waking a worker for it and then
  // sleeping. That first poll is often all a short request does before it
  // waits on I/O, which the driver thread runs; the reply then resumes the
  // task there. What this poll wakes (itself included) is not this
  // thread's to run, so it goes to the shared queue with a worker woken for
  // it, as from any thread outside the runtime: a task that never suspends
  // holds only its caller, never the driver or a worker's next task.
  core->wake_here();
  core->run();
}

void Runtime::post(std::shared_ptr<detail::TaskCore> core) noexcept {
  detail::Worker* worker = tl_worker;
  if (worker != nullptr && worker->runtime == this) {
    std::shared_ptr<detail::TaskCore> displaced = std::exchange(worker->next, std::move(core));
    if (!displaced) return;
    core = std::move(displaced);
  }
  enqueue(std::move(core), true);
}

void Runtime::defer(std::shared_ptr<detail::TaskCore> core) noexcept { post(std::move(core)); }

void Runtime::requeue(std::shared_ptr<detail::TaskCore> core) noexcept {
  // Polled again behind the work already queued; this worker is free for it
  // as soon as the poll returns, so nobody else is woken.
  enqueue(std::move(core), tl_worker == nullptr || tl_worker->runtime != this);
}

void Runtime::enqueue(std::shared_ptr<detail::TaskCore> core, bool wake_someone) noexcept {
  State& s = *state_;
  bool interrupt = false, unpark = false;
  {
    std::lock_guard lock(s.queue_mutex);
    s.queue.push_back(std::move(core));
    s.queued.store(s.queue.size(), std::memory_order_relaxed);
    if (!wake_someone) return;
    if (s.parked > s.to_unpark) {
      ++s.to_unpark;
      unpark = true;
    } else if (s.driver != nullptr && s.driver != tl_worker && !s.driver_interrupted) {
      s.driver_interrupted = true;
      interrupt = true;
      s.posting.fetch_add(1, std::memory_order_acq_rel);
    }
  }
  // Outside the lock, so the woken worker does not block on it at once.
  if (unpark) s.unparked.notify_one();
  if (interrupt) {
    // The driver leaves the io_context once this has run.
    asio::post(s.io, [] {});
    s.posting.fetch_sub(1, std::memory_order_release);
  }
}

std::shared_ptr<detail::TaskCore> Runtime::take(detail::Worker& worker) {
  State& s = *state_;
  if (worker.next && (worker.streak < kNextSlotStreak || s.queued.load(std::memory_order_relaxed) == 0)) {
    ++worker.streak;
    // Work waiting in the shared queue that this worker will not get to now.
    if (s.queued.load(std::memory_order_relaxed) != 0) {
      bool unpark = false;
      {
        std::lock_guard lock(s.queue_mutex);
        if (!s.queue.empty() && s.parked > s.to_unpark) {
          ++s.to_unpark;
          unpark = true;
        }
      }
      if (unpark) s.unparked.notify_one();
    }
    return std::move(worker.next);
  }
  worker.streak = 0;
  std::shared_ptr<detail::TaskCore> core;
  bool unpark = false;
  {
    std::lock_guard lock(s.queue_mutex);
    if (s.queue.empty()) return std::move(worker.next);
    core = std::move(s.queue.front());
    s.queue.pop_front();
    s.queued.store(s.queue.size(), std::memory_order_relaxed);
    if ((!s.queue.empty() || worker.next) && s.parked > s.to_unpark) {
      ++s.to_unpark;
      unpark = true;
    }
  }
  if (unpark) s.unparked.notify_one();
  return core;
}

void Runtime::work(detail::Worker& worker) {
  State& s = *state_;
  for (;;) {
    if (std::shared_ptr<detail::TaskCore> core = take(worker)) {
      core->run();
      continue;
    }
    std::unique_lock lock(s.queue_mutex);
    if (!s.queue.empty()) continue;
    if (s.stopping) return;
    if (s.driver == nullptr) {
      s.driver = &worker;
      s.driver_interrupted = false;
      lock.unlock();
      drive(worker);
      lock.lock();
      s.driver = nullptr;
      continue;
    }
    ++s.parked;
    s.unparked.wait(lock, [&s] { return s.to_unpark > 0 || s.stopping; });
    --s.parked;
    if (s.to_unpark > 0) --s.to_unpark;
  }
}

void Runtime::drive(detail::Worker& worker) {
  State& s = *state_;
  for (;;) {
    // One handler at a time, so a task it wakes runs as soon as it returns.
    if (s.io.run_one() == 0) return;  // stopped
    if (worker.next) return;
    // The handler may have been an interruption: the next work queued must
    // be able to interrupt again.
    std::lock_guard lock(s.queue_mutex);
    s.driver_interrupted = false;
    if (!s.queue.empty()) return;
  }
}

void Runtime::forget(detail::TaskCore& core) noexcept {
  std::shared_ptr<detail::TaskCore> keep;  // released after the lock
  std::lock_guard lock(state_->mutex);
  auto found = state_->tasks.find(core.id());
  if (found == state_->tasks.end()) return;
  keep = std::move(found->second);
  state_->tasks.erase(found);
  if (state_->tasks.empty()) state_->all_finished.notify_all();
}

void Runtime::wait_finished(detail::TaskCore& core) {
  if (detail::in_task() || tl_worker_of != nullptr) detail::fatal("block_on called on a runtime thread");
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  core.set_on_finish([done] { done->set_value(); });
  finished.wait();
}

void Runtime::shutdown() {
  if (tl_worker_of == this || (detail::in_task() && &detail::running_task()->runtime() == this)) {
    detail::fatal("a runtime was shut down from its own thread");
  }
  std::vector<std::shared_ptr<detail::TaskCore>> running;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped) return;
    state_->closing = true;
    for (auto& [id, core] : state_->tasks) running.push_back(core);
  }
  for (auto& core : running) core->abort();
  running.clear();
  {
    std::unique_lock lock(state_->mutex);
    state_->all_finished.wait(lock, [this] { return state_->tasks.empty(); });
    state_->stopped = true;
  }
  {
    std::lock_guard lock(state_->queue_mutex);
    state_->stopping = true;
  }
  state_->work.reset();
  state_->unparked.notify_all();
  state_->io.stop();
  for (auto& thread : state_->threads) thread.join();
  state_->threads.clear();
  blocking_->shutdown();
  // Every task is done, so no new post can start (a wake of a finished task
  // posts nothing); wait for those still inside asio before it is destroyed.
  while (state_->posting.load(std::memory_order_acquire) != 0) std::this_thread::yield();
}

Runtime& init_shared_runtime(RuntimeOptions options) {
  std::lock_guard lock(shared_mutex);
  if (shared_instance) detail::fatal("the shared runtime was initialised twice");
  shared_instance = std::make_unique<Runtime>(std::move(options));
  return *shared_instance;
}

void shutdown_shared_runtime() {
  // The runtime stays reachable while it shuts down: a task between two
  // steps, a blocking job or a guard running as its frame goes may still ask
  // for it, and gets a closing runtime (whose spawns end cancelled at once)
  // rather than none. Only once every task, worker and blocking job is done
  // is it taken away and destroyed.
  Runtime* instance = nullptr;
  {
    std::lock_guard lock(shared_mutex);
    instance = shared_instance.get();
  }
  if (instance == nullptr) return;
  instance->shutdown();
  std::unique_ptr<Runtime> stopped;
  {
    std::lock_guard lock(shared_mutex);
    stopped = std::move(shared_instance);
  }
}

bool has_shared_runtime() noexcept {
  std::lock_guard lock(shared_mutex);
  return shared_instance != nullptr;
}

Runtime& shared_runtime() {
  std::lock_guard lock(shared_mutex);
  if (!shared_instance) detail::fatal("the shared runtime is not initialised");
  return *shared_instance;
}

Runtime& current_runtime() {
  if (detail::TaskCore* task = detail::running_task()) return task->runtime();
  return shared_runtime();
}

}  // namespace platform::async
