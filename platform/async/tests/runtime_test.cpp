#include <gtest/gtest.h>
#include <sys/resource.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/async/detail/waiter.hpp"
#include "test_support.hpp"

namespace platform::async {
namespace {

using testing::DropCounter;

Task<int> doubled(int x) { co_return x * 2; }

Task<int> nested_sum() {
  int a = co_await doubled(1);
  int b = co_await doubled(20);
  co_return a + b;
}

Task<int> throws_runtime_error() {
  throw std::runtime_error("disk on fire");
  co_return 0;
}

TEST(RuntimeTest, BlockOnRunsNestedTasksAndReportsThrownExceptions) {
  Runtime rt({.worker_threads = 2});
  EXPECT_EQ(rt.block_on(nested_sum()), 42);

  std::expected<int, Error> failed = rt.block_on(throws_runtime_error());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, ErrorCode::task_failed);
  EXPECT_EQ(failed.error().message(), "task failed: disk on fire");
}

Task<int> join_spawned() {
  JoinHandle<int> handle = spawn(nested_sum());
  std::expected<int, Error> joined = co_await handle;
  co_return joined.value_or(-1);
}

TEST(RuntimeTest, SpawnInsideATaskUsesThatTasksRuntime) {
  Runtime rt({.worker_threads = 2});
  EXPECT_EQ(rt.block_on(join_spawned()), 42);
}

Task<void> hold_lock_and_wait(std::atomic<int>* drops, Mutex* mutex, Notify* never, std::promise<void>* waiting) {
  MutexGuard lock = co_await mutex->lock();
  DropCounter guard(*drops);  // destroyed before the lock is released
  auto woken = never->notified();
  waiting->set_value();
  co_await woken;
  ADD_FAILURE() << "an aborted task resumed";
}

Task<bool> lock_once(Mutex* mutex) {
  MutexGuard guard = co_await mutex->lock();
  co_return true;
}

Task<std::expected<void, Error>> join_void(JoinHandle<void> handle) {
  std::expected<void, Error> result = co_await handle;
  co_return result;
}

TEST(RuntimeTest, AbortedOrDroppedTaskRunsItsGuards) {
  for (bool drop_handle : {false, true}) {
    SCOPED_TRACE(drop_handle ? "handle destroyed" : "abort()");
    Runtime rt({.worker_threads = 2});
    std::atomic<int> drops{0};
    Mutex mutex;
    Notify never;
    std::promise<void> waiting;
    std::optional<JoinHandle<void>> handle = rt.spawn(hold_lock_and_wait(&drops, &mutex, &never, &waiting));
    waiting.get_future().wait();
    ASSERT_TRUE(mutex.is_locked());

    if (drop_handle) {
      handle.reset();
    } else {
      handle->abort();
    }
    // Waits until the aborted task's lock guard has been destroyed.
    ASSERT_TRUE(rt.block_on(lock_once(&mutex)).value_or(false));
    EXPECT_EQ(drops.load(), 1);
    if (handle) {
      std::expected<void, Error> result = rt.block_on(join_void(std::move(*handle))).value();
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().code, ErrorCode::cancelled);
    }
  }
}

// Runs without suspending until told to go on, then reaches a suspension point.
Task<void> busy_then_suspend(std::promise<void>* running, std::atomic<bool>* go, std::atomic<bool>* passed,
                             std::atomic<int>* drops) {
  DropCounter guard(*drops);
  running->set_value();
  while (!go->load()) std::this_thread::yield();
  Notify never;
  co_await never.notified();
  passed->store(true);
}

TEST(RuntimeTest, AbortWhileRunningTakesEffectAtTheNextSuspensionPoint) {
  Runtime rt({.worker_threads = 2});
  std::promise<void> running;
  std::atomic<bool> go{false}, passed{false};
  std::atomic<int> drops{0};
  JoinHandle<void> handle = rt.spawn(busy_then_suspend(&running, &go, &passed, &drops));
  running.get_future().wait();
  handle.abort();
  go.store(true);
  std::expected<void, Error> result = rt.block_on(join_void(std::move(handle))).value();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, ErrorCode::cancelled);
  EXPECT_FALSE(passed.load());
  EXPECT_EQ(drops.load(), 1);
}

Task<std::string> blocking_results() {
  int value = co_await run_blocking([] { return 6 * 7; });
  std::string failure;
  try {
    co_await run_blocking([]() -> int { throw std::invalid_argument("bad row"); });
  } catch (const std::invalid_argument& e) {
    failure = e.what();
  }
  co_return std::to_string(value) + " " + failure;
}

TEST(RuntimeTest, RunBlockingReturnsResultsAndRethrowsExceptions) {
  Runtime rt({.worker_threads = 2, .max_blocking_threads = 2});
  EXPECT_EQ(rt.block_on(blocking_results()), "42 bad row");
}

Task<bool> blocking_runs_off_the_workers(std::thread::id* blocking_thread) {
  std::thread::id here = std::this_thread::get_id();
  *blocking_thread = co_await run_blocking([] { return std::this_thread::get_id(); });
  co_return here != *blocking_thread;
}

TEST(RuntimeTest, RunBlockingUsesItsOwnThreadsEvenWithOneWorker) {
  Runtime rt({.worker_threads = 1});
  std::thread::id blocking_thread;
  EXPECT_TRUE(rt.block_on(blocking_runs_off_the_workers(&blocking_thread)).value_or(false));
}

Task<int> wait_then_return(Notify* gate, int value) {
  co_await gate->notified();
  co_return value;
}

Task<std::vector<int>> join_in_completion_order(std::vector<std::unique_ptr<Notify>>* gates) {
  JoinSet<int> set;
  std::map<TaskId, int> ids;
  for (int i = 0; i < 3; ++i) ids[set.spawn(wait_then_return((*gates)[i].get(), i))] = i;
  std::vector<int> order;
  for (int gate : {2, 0, 1}) {
    (*gates)[gate]->notify_one();
    std::optional<JoinResult<int>> done = co_await set.join_next();
    if (!done || !done->result || ids[done->id] != *done->result) co_return std::vector<int>{};
    order.push_back(*done->result);
  }
  std::optional<JoinResult<int>> empty = co_await set.join_next();
  if (empty) co_return std::vector<int>{};
  co_return order;
}

TEST(RuntimeTest, JoinSetYieldsTasksInTheOrderTheyFinish) {
  Runtime rt({.worker_threads = 3});
  std::vector<std::unique_ptr<Notify>> gates;
  for (int i = 0; i < 3; ++i) gates.push_back(std::make_unique<Notify>());
  EXPECT_EQ(rt.block_on(join_in_completion_order(&gates)), (std::vector<int>{2, 0, 1}));
}

Task<void> wait_forever(std::atomic<int>* drops, std::promise<void>* waiting) {
  DropCounter guard(*drops);
  Notify never;
  auto woken = never.notified();
  waiting->set_value();
  co_await woken;
}

// Holds one permit of `slots` until aborted; `started` counts the holders.
Task<void> hold_permit_forever(std::shared_ptr<Semaphore> slots, std::shared_ptr<Semaphore> started) {
  std::expected<SemaphorePermit, Error> permit = co_await slots->acquire();
  started->add_permits(1);
  Notify never;
  co_await never.notified();
}

Task<bool> abandon_a_join_set() {
  auto slots = std::make_shared<Semaphore>(4);
  auto started = std::make_shared<Semaphore>(0);
  {
    JoinSet<void> set;
    for (int i = 0; i < 4; ++i) set.spawn(hold_permit_forever(slots, started));
    auto all_started = co_await started->acquire(4);
    if (slots->available_permits() != 0) co_return false;
  }
  // Only the aborted tasks' destroyed frames can give the permits back.
  auto all_back = co_await slots->acquire(4);
  co_return all_back.has_value();
}

TEST(RuntimeTest, DestroyingAJoinSetAbortsItsTasks) {
  Runtime rt({.worker_threads = 3});
  EXPECT_TRUE(rt.block_on(abandon_a_join_set()).value_or(false));
}

TEST(RuntimeTest, SharedRuntimeRunsStartUpStepsAndShutdownAbortsItsTasks) {
  ASSERT_FALSE(has_shared_runtime());
  init_shared_runtime({.worker_threads = 2});
  EXPECT_EQ(block_on(nested_sum()), 42);

  std::atomic<int> drops{0};
  std::promise<void> waiting;
  spawn(wait_forever(&drops, &waiting)).detach();
  waiting.get_future().wait();
  shutdown_shared_runtime();
  EXPECT_EQ(drops.load(), 1);
  EXPECT_FALSE(has_shared_runtime());
}

// Opens its gate when the frame holding it is destroyed.
struct OpenOnDrop {
  std::promise<void>* gate;
  ~OpenOnDrop() { gate->set_value(); }
};

// A task whose blocking job outlives it: the job waits until the task's frame
// is gone (aborted by the shutdown), then asks the shared runtime for work.
Task<void> blocking_job_outliving_its_task(std::promise<void>* started, std::promise<void>* dropped,
                                           std::expected<int, Error>* late) {
  OpenOnDrop on_drop{dropped};
  std::shared_future<void> gone = dropped->get_future().share();
  co_await run_blocking([started, gone, late] {
    started->set_value();
    gone.wait();
    *late = block_on(nested_sum());
  });
}

// Shuts the shared runtime down under a blocking job that asks it for work
// then; exits 0 when that work ended cancelled and the runtime is gone.
[[noreturn]] void shut_down_under_a_late_request() {
  init_shared_runtime({.worker_threads = 2});
  std::promise<void> started;
  std::promise<void> dropped;
  std::expected<int, Error> late = 0;
  spawn(blocking_job_outliving_its_task(&started, &dropped, &late)).detach();
  started.get_future().wait();
  shutdown_shared_runtime();
  const bool cancelled = !late && late.error().code == ErrorCode::cancelled;
  std::exit(cancelled && !has_shared_runtime() ? 0 : 1);
}

TEST(RuntimeTest, WorkAskedOfTheSharedRuntimeWhileItShutsDownEndsCancelled) {
  // In a child process: the late request used to abort the process.
  EXPECT_EXIT(shut_down_under_a_late_request(), ::testing::ExitedWithCode(0), "");
}

TEST(RuntimeTest, TasksSpawnedAfterShutdownAreCancelled) {
  Runtime rt({.worker_threads = 1});
  rt.shutdown();
  std::expected<int, Error> late = rt.block_on(nested_sum());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, ErrorCode::cancelled);
}

// A gate opened from any thread; its one waiter is woken as a continuation
// of whatever opens it, the way the wire driver wakes a reader.
struct Gate {
  std::mutex mutex;
  bool open = false;
  detail::Waker waker;

  void open_as_continuation() { take_waker().wake_as_continuation(); }
  void open_and_wake() { take_waker().wake(); }
  detail::Waker take_waker() {
    std::lock_guard lock(mutex);
    open = true;
    return std::move(waker);
  }
  bool is_waited_for() {
    std::lock_guard lock(mutex);
    return static_cast<bool>(waker);
  }
};

class GateWait final : public detail::Waiter {
 public:
  explicit GateWait(Gate& gate) : gate_(gate) {}
  bool await_ready() {
    std::lock_guard lock(gate_.mutex);
    return gate_.open;
  }
  bool await_suspend(std::coroutine_handle<> handle) {
    detail::Waker waker = detail::suspend_here(handle, this);
    std::lock_guard lock(gate_.mutex);
    if (gate_.open) {
      detail::clear_suspension();
      return false;
    }
    gate_.waker = std::move(waker);
    return true;
  }
  bool poll() noexcept override {
    std::lock_guard lock(gate_.mutex);
    return gate_.open;
  }
  void await_resume() const noexcept {}

 private:
  Gate& gate_;
};

Task<void> pass_gate(Gate* gate, std::atomic<bool>* through) {
  GateWait wait(*gate);
  co_await wait;
  through->store(true);
}

// Computes without suspending until `stop` is set, or gives up after a cap.
Task<void> compute_until(std::atomic<bool>* stop, std::promise<void>* running, std::atomic<bool>* gave_up) {
  running->set_value();
  const auto cap = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!stop->load()) {
    if (std::chrono::steady_clock::now() > cap) {
      gave_up->store(true);
      break;
    }
  }
  co_return;
}

// A continuation wake from a handler that returns at once runs the task on
// that handler's worker, while the only other worker is taken by long work.
TEST(RuntimeTest, ContinuationWakeIsNotHeldBehindLongWorkOnAnotherWorker) {
  Runtime rt({.worker_threads = 2});
  Gate gate;
  std::atomic<bool> through{false}, gave_up{false};
  JoinHandle<void> waiter = rt.spawn(pass_gate(&gate, &through));
  while (!gate.is_waited_for()) std::this_thread::yield();
  std::promise<void> running;
  JoinHandle<void> busy = rt.spawn(compute_until(&through, &running, &gave_up));
  running.get_future().wait();
  asio::post(rt.io_context(), [&gate] { gate.open_as_continuation(); });
  EXPECT_TRUE(rt.block_on(join_void(std::move(busy))).has_value());
  EXPECT_TRUE(rt.block_on(join_void(std::move(waiter))).has_value());
  EXPECT_TRUE(through.load());
  EXPECT_FALSE(gave_up.load());
}

long voluntary_switches() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw;
}

// Ping-pong between handlers on the io_context and one task: each round a
// handler opens a gate with a plain wake, and the task posts the next one.
Task<void> ping_pong(asio::io_context* io, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    Gate gate;
    asio::post(*io, [&gate] { gate.open_and_wake(); });
    GateWait wait(gate);
    co_await wait;
  }
}

// The task a completion wakes runs on the thread that saw the completion
// once its handler returns, and that thread then runs the next handler
// itself: no thread is woken, so no thread waits, round after round.
TEST(RuntimeTest, CompletionsAndTheTasksTheyWakeNeedNoOtherThread) {
  Runtime rt({.worker_threads = 4});
  constexpr int kRounds = 2000;
  const long before = voluntary_switches();
  EXPECT_TRUE(rt.block_on(ping_pong(&rt.io_context(), kRounds)).has_value());
  // A worker woken per round costs more than one switch per round (about
  // 2,700 here); none costs a handful. The count is the whole process's, and
  // a loaded machine adds some on its own, up to about 400 seen with six
  // processes on two cores (a thread that finds a lock held by a preempted
  // one sleeps on it).
  EXPECT_LT(voluntary_switches() - before, kRounds / 2);
}

// Spins without suspending until `started` is set, or gives up after a cap.
Task<void> spawn_and_wait_for_child(std::atomic<bool>* started, std::atomic<bool>* gave_up) {
  auto mark = [](std::atomic<bool>* flag) -> Task<void> {
    flag->store(true);
    co_return;
  };
  JoinHandle<void> child = spawn(mark(started));
  const auto cap = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!started->load()) {
    if (std::chrono::steady_clock::now() > cap) {
      gave_up->store(true);
      break;
    }
  }
  co_await child;
}

// A new task is work of its own: another worker takes it at once, rather
// than it waiting behind the task that spawned it. The spawner runs on a
// worker, or on the thread blocked on it, which polls it first: what that
// poll wakes is a worker's to run, even with one worker only.
TEST(RuntimeTest, ANewTaskRunsBesideTheTaskThatSpawnedIt) {
  struct Case {
    const char* spawner;
    std::size_t workers;
  };
  for (const Case& c : {Case{"on a worker", 2}, Case{"on the blocked thread", 1}}) {
    SCOPED_TRACE(c.spawner);
    Runtime rt({.worker_threads = c.workers});
    std::atomic<bool> started{false}, gave_up{false};
    if (c.workers == 2) {
      auto joined = rt.block_on(join_void(rt.spawn(spawn_and_wait_for_child(&started, &gave_up))));
      EXPECT_TRUE(joined.has_value() && joined->has_value());
    } else {
      EXPECT_TRUE(rt.block_on(spawn_and_wait_for_child(&started, &gave_up)).has_value());
    }
    EXPECT_TRUE(started.load());
    EXPECT_FALSE(gave_up.load());
  }
}

}  // namespace
}  // namespace platform::async
