#include "platform/async/bounded.hpp"

#include <gtest/gtest.h>

#include <coroutine>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace platform::async {
namespace {

using testing::DropCounter;
using testing::join;

struct Tally {
  std::mutex mutex;
  int in_flight = 0;
  int most = 0;
  int queued = 0;  // branches whose wait the semaphore holds
  std::vector<int> finished;
};

// A semaphore wait that counts itself once the semaphore holds it, so a test
// knows the order the permits will be handed out in.
struct CountedAcquire {
  AcquireAwaiter inner;
  Tally* tally;
  bool await_ready() noexcept { return inner.await_ready(); }
  bool await_suspend(std::coroutine_handle<> handle) {
    Tally* counted = tally;  // the frame may run on once the wait is queued
    const bool suspended = inner.await_suspend(handle);
    if (suspended) {
      std::lock_guard lock(counted->mutex);
      ++counted->queued;
    }
    return suspended;
  }
  auto await_resume() noexcept { return inner.await_resume(); }
};

// Waits for one permit of `gate` while counted as in flight.
Task<void> gated(int id, std::shared_ptr<Semaphore> gate, Tally* tally) {
  {
    std::lock_guard lock(tally->mutex);
    tally->most = std::max(tally->most, ++tally->in_flight);
  }
  // A named awaiter: with an aggregate temporary in the co_await, the
  // sanitizer build reads the semaphore state after it was freed.
  CountedAcquire waiting{gate->acquire(), tally};
  auto permit = co_await waiting;
  if (permit) permit->forget();
  std::lock_guard lock(tally->mutex);
  --tally->in_flight;
  tally->finished.push_back(id);
}

int gate_waiters(Tally& tally) {
  std::lock_guard lock(tally.mutex);
  return tally.queued;
}

Task<void> run_all(std::vector<Task<void>> branches, std::size_t limit) {
  auto running = run_bounded(std::move(branches), limit);
  co_await std::move(running);
}

TEST(BoundedTest, KeepsAtMostTheLimitRunningAndStartsTheRestInOrder) {
  Runtime rt({.worker_threads = 2});
  auto gate = std::make_shared<Semaphore>(0);
  Tally tally;
  std::vector<Task<void>> branches;
  for (int i = 0; i < 10; ++i) branches.push_back(gated(i, gate, &tally));
  JoinHandle<void> group = rt.spawn(run_all(std::move(branches), 3));
  while (gate_waiters(tally) < 3) std::this_thread::yield();
  // Permits go to the waiters first come first served: the three started first.
  gate->add_permits(10);
  ASSERT_TRUE(rt.block_on(join(std::move(group))).value().has_value());
  EXPECT_EQ(tally.most, 3);
  EXPECT_EQ(tally.finished, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(BoundedTest, NoBranchesAndBranchesThatNeverWaitComplete) {
  Runtime rt({.worker_threads = 1});
  EXPECT_TRUE(rt.block_on(join(rt.spawn(run_all({}, 4)))).value().has_value());
  auto gate = std::make_shared<Semaphore>(5);
  Tally tally;
  std::vector<Task<void>> branches;
  for (int i = 0; i < 5; ++i) branches.push_back(gated(i, gate, &tally));
  EXPECT_TRUE(rt.block_on(join(rt.spawn(run_all(std::move(branches), 2)))).value().has_value());
  EXPECT_EQ(tally.finished.size(), 5u);
}

Task<void> wait_forever(std::atomic<int>* drops, std::atomic<int>* started) {
  DropCounter guard(*drops);
  started->fetch_add(1);
  Notify never;
  auto waiting = never.notified();
  co_await std::move(waiting);
}

// The caller's abort destroys the running branches before it is over and
// never starts the waiting ones: nothing of the group outlives its task.
TEST(BoundedTest, AbortDestroysRunningBranchesAndStartsNoOthers) {
  Runtime rt({.worker_threads = 2});
  std::atomic<int> drops{0}, started{0};
  std::vector<Task<void>> branches;
  for (int i = 0; i < 5; ++i) branches.push_back(wait_forever(&drops, &started));
  JoinHandle<void> group = rt.spawn(run_all(std::move(branches), 2));
  while (started.load() < 2) std::this_thread::yield();
  group.abort();
  std::expected<void, Error> joined = rt.block_on(join(std::move(group))).value();
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error().code, ErrorCode::cancelled);
  EXPECT_EQ(started.load(), 2);
  EXPECT_EQ(drops.load(), 2);
}

Task<void> throw_after(std::shared_ptr<Semaphore> gate) {
  auto waiting = gate->acquire();
  auto permit = co_await std::move(waiting);
  if (permit) throw std::runtime_error("branch failed");
}

TEST(BoundedTest, AThrowingBranchEndsTheGroupWithItsException) {
  Runtime rt({.worker_threads = 1});
  std::atomic<int> drops{0}, started{0};
  auto gate = std::make_shared<Semaphore>(0);
  std::vector<Task<void>> branches;
  branches.push_back(wait_forever(&drops, &started));
  branches.push_back(throw_after(gate));
  branches.push_back(wait_forever(&drops, &started));
  JoinHandle<void> group = rt.spawn(run_all(std::move(branches), 2));
  gate->add_permits(1);
  std::expected<void, Error> joined = rt.block_on(join(std::move(group))).value();
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error().code, ErrorCode::task_failed);
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(drops.load(), 1);
}

}  // namespace
}  // namespace platform::async
