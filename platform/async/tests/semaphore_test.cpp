/*
 * Checks a Semaphore through three coroutine scenarios: closing it while tasks wait, serving
 * waiters in order, and giving permits back. Each scenario returns a bool that its TEST reads
 * through block_on, with value_or(false) turning a runtime error into a failure. A second
 * semaphore, `queued`, starts at zero and counts the tasks that have made their request, so no
 * scenario needs to sleep.
 */
#include <gtest/gtest.h>

#include "test_support.hpp"

namespace platform::async {
namespace {

using testing::completes_at_once;
using testing::join;

Task<std::expected<std::size_t, Error>> acquire_count(std::shared_ptr<Semaphore> sem, std::size_t count,
                                                      std::shared_ptr<Semaphore> queued) {
  // The request is made before `queued` is signalled. Whoever then gets a permit from `queued`
  // knows that acquire was called, though not that the co_await below was reached.
  auto permit = sem->acquire(count);
  queued->add_permits(1);
  std::expected<SemaphorePermit, Error> got = co_await permit;
  if (!got) co_return std::unexpected(got.error());
  co_return got->count();
}

Task<bool> close_wakes_waiters(std::shared_ptr<Semaphore> sem) {
  auto queued = std::make_shared<Semaphore>(0);
  // Takes the only permit, so the two tasks spawned next have to wait until close.
  std::expected<SemaphorePermit, Error> held = co_await sem->acquire(1);
  JoinHandle<std::expected<std::size_t, Error>> a = spawn(acquire_count(sem, 1, queued));
  JoinHandle<std::expected<std::size_t, Error>> b = spawn(acquire_count(sem, 3, queued));
  auto both_asked = co_await queued->acquire(2);
  sem->close();
  auto ra = co_await a;
  auto rb = co_await b;
  // Each result has two layers: the outer one tells whether the task was joined, the inner one
  // whether its acquire succeeded. The join must succeed and the acquire must fail with closed.
  bool woken_closed =
      ra && !*ra && ra->error().code == ErrorCode::closed && rb && !*rb && rb->error().code == ErrorCode::closed;
  auto late = co_await sem->acquire(1);
  co_return woken_closed && !late && late.error().code == ErrorCode::closed && held->count() == 1;
}

TEST(SemaphoreTest, CloseFailsWaitingAndLaterAcquires) {
  Runtime rt({.worker_threads = 2});
  auto sem = std::make_shared<Semaphore>(1);
  EXPECT_TRUE(rt.block_on(close_wakes_waiters(sem)).value_or(false));
  EXPECT_EQ(sem->try_acquire().error().code, ErrorCode::closed);
}

// A waiter at the head that needs more permits than are free holds back the
// smaller requests behind it; when it gives up, they go through.
Task<bool> head_of_line(std::shared_ptr<Semaphore> sem) {
  auto queued = std::make_shared<Semaphore>(0);
  JoinHandle<std::expected<std::size_t, Error>> big = spawn(acquire_count(sem, 2, queued));
  auto big_asked = co_await queued->acquire(1);
  JoinHandle<std::expected<std::size_t, Error>> small = spawn(acquire_count(sem, 1, queued));
  auto small_asked = co_await queued->acquire(1);
  // One permit is free, yet would_block is expected, because `big` is first in the queue and wants
  // two.
  if (sem->try_acquire(1).error().code != ErrorCode::would_block) co_return false;
  if (small.is_finished()) co_return false;
  // Nobody adds a permit here. Dropping `big` from the queue is what lets `small` have the one
  // that was free all along.
  big.abort();
  auto got = co_await small;
  co_return got&&* got&&** got == 1;
}

TEST(SemaphoreTest, FirstComeFirstServedAndAnAbandonedWaiterStepsAside) {
  Runtime rt({.worker_threads = 1});
  EXPECT_TRUE(rt.block_on(head_of_line(std::make_shared<Semaphore>(1))).value_or(false));
}

Task<bool> permits_come_back(std::shared_ptr<Semaphore> sem) {
  {
    auto two = co_await sem->acquire(2);
    if (!two || sem->available_permits() != 1) co_return false;
    auto loser = sem->acquire(2);
    if (co_await completes_at_once(std::move(loser))) co_return false;
  }
  auto forgotten = sem->try_acquire(1);
  forgotten->forget();
  // Of 3 permits, 2 were taken and came back at the end of the block, then 1 was taken, which
  // leaves 2. A permit kept by the abandoned `loser` would make this count lower.
  co_return sem->available_permits() == 2;
}

TEST(SemaphoreTest, PermitsReturnOnDropUnlessForgotten) {
  Runtime rt({.worker_threads = 2});
  EXPECT_TRUE(rt.block_on(permits_come_back(std::make_shared<Semaphore>(3))).value_or(false));
}

}  // namespace
}  // namespace platform::async
