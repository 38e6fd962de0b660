/*
 * Checks which waiters a Notify wakes and what it remembers when nobody waits. Waiting tasks
 * register first and then add a permit to a shared semaphore; the scenario acquires those permits
 * before it notifies, so no wake can come too early. Each scenario returns a bool, and
 * value_or(false) turns a failed task into a failed test.
 */
#include <gtest/gtest.h>

#include "test_support.hpp"

namespace platform::async {
namespace {

using testing::completes_at_once;
using testing::join;

Task<bool> stored_permit() {
  Notify notify;
  notify.notify_one();
  notify.notify_one();  // at most one permit is stored
  auto first_wait = notify.notified();
  bool first = co_await completes_at_once(std::move(first_wait));
  auto second_wait = notify.notified();
  bool second = co_await completes_at_once(std::move(second_wait));
  notify.notify_waiters();  // stores nothing
  auto third_wait = notify.notified();
  bool third = co_await completes_at_once(std::move(third_wait));
  co_return first && !second && !third;
}

TEST(NotifyTest, NotifyOneStoresOnePermitNotifyWaitersStoresNone) {
  Runtime rt({.worker_threads = 2});
  EXPECT_TRUE(rt.block_on(stored_permit()).value_or(false));
}

// notified() must come before add_permits: notify_waiters stores nothing, so a waiter registered
// after it would sleep on.
Task<void> wait_notified(Notify* notify, std::shared_ptr<Semaphore> queued) {
  auto woken = notify->notified();
  queued->add_permits(1);
  co_await woken;
}

Task<bool> wake_all_registered() {
  Notify notify;
  auto queued = std::make_shared<Semaphore>(0);
  JoinSet<void> waiters;
  for (int i = 0; i < 3; ++i) waiters.spawn(wait_notified(&notify, queued));
  auto all_waiting = co_await queued->acquire(3);
  // Created before the call and never awaited until after it: still woken.
  auto early = notify.notified();
  notify.notify_waiters();
  // Adds 1 for each task that ended normally and 0 for one that ended in an error. Joining all of
  // them also keeps the local notify alive while they hold its pointer.
  int woken = 0;
  while (auto done = co_await waiters.join_next()) woken += done->result.has_value();
  bool early_woken = co_await completes_at_once(std::move(early));
  co_return woken == 3 && early_woken;
}

TEST(NotifyTest, NotifyWaitersWakesEveryoneRegistered) {
  Runtime rt({.worker_threads = 3});
  EXPECT_TRUE(rt.block_on(wake_all_registered()).value_or(false));
}

// A wake-one given to a waiter that is then abandoned goes to the next waiter.
Task<bool> abandoned_wake_passes_on() {
  Notify notify;
  auto queued = std::make_shared<Semaphore>(0);
  JoinHandle<void> first = spawn(wait_notified(&notify, queued));
  auto first_waiting = co_await queued->acquire(1);
  // Spawned only after the first waiter's permit has arrived, so the first is ahead in the queue
  // when it is aborted. Were the wake lost with it, the await on the second would hang.
  JoinHandle<void> second = spawn(wait_notified(&notify, queued));
  auto second_waiting = co_await queued->acquire(1);
  first.abort();
  notify.notify_one();
  auto joined = co_await second;
  co_return joined.has_value();
}

TEST(NotifyTest, NotifyOneReachesALiveWaiter) {
  Runtime rt({.worker_threads = 2});
  EXPECT_TRUE(rt.block_on(abandoned_wake_passes_on()).value_or(false));
}

}  // namespace
}  // namespace platform::async
