#include <gtest/gtest.h>

#include <vector>

#include "test_support.hpp"

namespace platform::async {
namespace {

struct Fairness {
  Mutex mutex;
  Semaphore queued{0};
  std::vector<int> order;  // written only under `mutex`
};

Task<void> take_turn(Fairness* f, int who) {
  f->queued.add_permits(1);
  MutexGuard guard = co_await f->mutex.lock();
  f->order.push_back(who);
}

// On the one worker thread each waiter's poll runs whole, so after the holder
// is woken by the fifth permit all five waiters are queued, in spawn order.
Task<bool> contend(Fairness* f) {
  MutexGuard held = co_await f->mutex.lock();
  JoinSet<void> waiters;
  for (int who = 1; who <= 5; ++who) waiters.spawn(take_turn(f, who));
  auto all_queued = co_await f->queued.acquire(5);
  held.unlock();
  // The lock went straight to the first waiter: the releaser cannot barge.
  if (f->mutex.try_lock()) co_return false;
  MutexGuard again = co_await f->mutex.lock();
  f->order.push_back(0);
  again.unlock();
  while (co_await waiters.join_next()) {}
  co_return true;
}

TEST(MutexTest, WaitersGetTheLockInArrivalOrder) {
  Runtime rt({.worker_threads = 1});
  Fairness f;
  // Spawned, not given to block_on: the calling thread would poll it first,
  // and when the waiters' permits were all there by then it would go on
  // beside the worker, which could run every waiter before its try_lock.
  JoinHandle<bool> contending = rt.spawn(contend(&f));
  auto outcome = rt.block_on(testing::join(std::move(contending)));
  ASSERT_TRUE(outcome && *outcome && **outcome);
  EXPECT_EQ(f.order, (std::vector<int>{1, 2, 3, 4, 5, 0}));
}

Task<void> release_elsewhere(MutexGuard guard) {
  guard.unlock();
  co_return;
}

Task<bool> guard_moves_between_tasks(std::shared_ptr<Mutex> mutex) {
  MutexGuard guard = co_await mutex->lock();
  JoinHandle<void> other = spawn(release_elsewhere(std::move(guard)));
  std::expected<void, Error> released = co_await other;
  co_return released.has_value() && mutex->try_lock().has_value();
}

TEST(MutexTest, OwnedGuardUnlocksFromAnotherTaskAndOutlivesTheMutex) {
  Runtime rt({.worker_threads = 2});
  EXPECT_TRUE(rt.block_on(guard_moves_between_tasks(std::make_shared<Mutex>())).value_or(false));

  std::optional<MutexGuard> guard;
  {
    Mutex mutex;
    guard = mutex.try_lock();
    ASSERT_TRUE(guard);
    EXPECT_FALSE(mutex.try_lock());
  }
  guard.reset();  // the mutex is gone; the guard still unlocks safely
}

}  // namespace
}  // namespace platform::async
