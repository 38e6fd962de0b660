/*
 * Runs blocking jobs on threads started on demand, up to a limit. An awaiter stores its waker and
 * submits its job; pool threads take jobs in arrival order, and finish() sets the done flag before
 * waking the task. One mutex guards the queue, thread list and idle count.
 */
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/async/run_blocking.hpp"
#include "platform/async/runtime.hpp"

namespace platform::async::detail {

struct BlockingPool::State {
  std::mutex mutex;  // a leaf lock
  std::condition_variable work;
  std::deque<std::move_only_function<void()>> jobs;
  std::vector<std::thread> threads;
  std::size_t idle = 0;
  std::size_t max_threads;
  bool stopping = false;

  void worker() {
    std::unique_lock lock(mutex);
    for (;;) {
      while (jobs.empty() && !stopping) {
        ++idle;
        work.wait(lock);
        --idle;
      }
      // Even when stopping, a thread leaves only once the queue is empty, so jobs already accepted
      // still run.
      if (jobs.empty()) return;
      std::move_only_function<void()> job = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // drop its captures outside the lock
      lock.lock();
    }
  }
};

BlockingPool::BlockingPool(std::size_t max_threads) : state_(std::make_unique<State>()) {
  state_->max_threads = max_threads;
}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::submit(std::move_only_function<void()> job) {
  std::unique_lock lock(state_->mutex);
  if (state_->stopping) return;  // only after runtime shutdown, when no task waits any more
  state_->jobs.push_back(std::move(job));
  // A notified thread counts as idle until it retakes the mutex: with one idle, a second quick
  // submit sees 2 > 1 and starts a thread.
  if (state_->jobs.size() > state_->idle && state_->threads.size() < state_->max_threads) {
    State* state = state_.get();
    state_->threads.emplace_back([state] { state->worker(); });
  } else {
    state_->work.notify_one();
  }
}

void BlockingPool::shutdown() noexcept {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    threads = std::move(state_->threads);
    state_->threads.clear();
  }
  state_->work.notify_all();
  // Joined without the mutex, which workers need in order to exit.
  for (auto& thread : threads) thread.join();
}

void BlockingStateBase::finish() noexcept {
  done.store(true, std::memory_order_release);
  waker.wake();
}

void BlockingAwaiterBase::await_suspend(std::coroutine_handle<> handle) {
  // Must precede submit: the job may finish on a pool thread before submit returns.
  state_->waker = suspend_here(handle, this);
  runtime_for_caller().blocking_pool().submit(std::move(job_));
}

}  // namespace platform::async::detail
