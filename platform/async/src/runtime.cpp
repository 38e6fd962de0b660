#include "platform/async/runtime.hpp"

#include <algorithm>
#include <asio/defer.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <condition_variable>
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
}  // namespace

struct Runtime::State {
  explicit State(int threads) : io(threads) {}
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> workers;
  // Posts in progress. asio signals a sleeping worker after it has queued a
  // handler, so a post from a timer or blocking thread may still be inside
  // the io_context when the task it woke has already finished.
  std::atomic<int> posting{0};

  std::mutex mutex;  // guards the fields below; a leaf lock
  std::condition_variable all_finished;
  std::unordered_map<TaskId, std::shared_ptr<detail::TaskCore>> tasks;
  bool closing = false;
  bool stopped = false;
};

Runtime::Runtime(RuntimeOptions options)
    : clock_(options.clock ? std::move(options.clock) : std::make_shared<RealClock>()),
      blocking_(std::make_unique<detail::BlockingPool>(std::max<std::size_t>(1, options.max_blocking_threads))) {
  std::size_t threads = options.worker_threads;
  if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
  state_ = std::make_unique<State>(static_cast<int>(threads));
  state_->work.emplace(state_->io.get_executor());
  for (std::size_t i = 0; i < threads; ++i) {
    state_->workers.emplace_back([this] {
      tl_worker_of = this;
      state_->io.run();
      tl_worker_of = nullptr;
    });
  }
}

Runtime::~Runtime() { shutdown(); }

asio::io_context& Runtime::io_context() noexcept { return state_->io; }

void Runtime::start(std::shared_ptr<detail::TaskCore> core) {
  bool accepted = false;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->closing) {
      state_->tasks.emplace(core->id(), core);
      accepted = true;
    }
  }
  if (accepted) {
    core->wake();
  } else {
    core->finish_without_running();
  }
}

void Runtime::post(std::shared_ptr<detail::TaskCore> core) noexcept {
  state_->posting.fetch_add(1, std::memory_order_acq_rel);
  asio::post(state_->io, [core = std::move(core)] { core->run(); });
  state_->posting.fetch_sub(1, std::memory_order_release);
}

void Runtime::defer(std::shared_ptr<detail::TaskCore> core) noexcept {
  state_->posting.fetch_add(1, std::memory_order_acq_rel);
  asio::defer(state_->io, [core = std::move(core)] { core->run(); });
  state_->posting.fetch_sub(1, std::memory_order_release);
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
  if (tl_worker_of == this) detail::fatal("a runtime was shut down from its own thread");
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
  state_->work.reset();
  state_->io.stop();
  for (auto& worker : state_->workers) worker.join();
  state_->workers.clear();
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
