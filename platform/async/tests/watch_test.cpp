/*
 * Tests the watch channel, where receivers wait for a change and then read the latest value. The
 * scenarios cover one send reaching several receivers, a sender destroyed after its last send, and
 * a value edited in place. Coroutines fold what they saw into a bool or a short string, which the
 * TEST compares after block_on.
 */
#include <gtest/gtest.h>

#include <string>

#include "test_support.hpp"

namespace platform::async {
namespace {

using testing::completes_at_once;
using testing::join;

Task<std::string> wait_change(WatchReceiver<std::string> rx, std::shared_ptr<Semaphore> waiting) {
  // The wait is created before the signal, so a send made after `waiting` has been counted meets a
  // wait that already exists.
  auto changed = rx.changed();
  waiting->add_permits(1);
  std::expected<void, Error> seen = co_await changed;
  if (!seen) co_return "closed";
  co_return rx.borrow_and_update();
}

Task<bool> every_receiver_sees_the_latest() {
  auto [tx, rx] = watch<std::string>("waiting");
  auto waiting = std::make_shared<Semaphore>(0);
  JoinSet<std::string> receivers;
  // Each task gets its own copy of `rx`, so one task seeing the change does not use it up for the
  // others.
  for (int i = 0; i < 3; ++i) receivers.spawn(wait_change(rx, waiting));
  // Three permits mean that all three tasks have called changed().
  auto all_waiting = co_await waiting->acquire(3);
  tx.send("exchanging");
  int saw = 0;
  while (auto done = co_await receivers.join_next()) saw += done->result == "exchanging";
  // A subscriber made now has seen the current value: nothing to wait for.
  WatchReceiver<std::string> late = tx.subscribe();
  auto late_change = late.changed();
  bool late_ready = co_await completes_at_once(std::move(late_change));
  co_return saw == 3 && !late_ready && rx.borrow() == "exchanging";
}

TEST(WatchTest, SendWakesEveryReceiverWithTheLatestValue) {
  Runtime rt({.worker_threads = 3});
  EXPECT_TRUE(rt.block_on(every_receiver_sees_the_latest()).value_or(false));
}

Task<std::string> sender_goes_away() {
  auto [tx, rx] = watch<std::string>("waiting");
  // Moved into an optional so that reset() can destroy the sender at a chosen point. Left in `tx`,
  // it would live until the coroutine ends.
  std::optional<WatchSender<std::string>> sender(std::move(tx));
  sender->send("succeeded");
  sender.reset();
  // The last value sent is still delivered, then the closed state.
  auto first = co_await rx.changed();
  std::string value = rx.borrow();
  // Expected to report closed, which relies on the first changed() having marked "succeeded" as
  // seen.
  auto second = co_await rx.changed();
  co_return (first ? "ok:" : "closed:") + value + (second ? ",ok" : ",closed");
}

TEST(WatchTest, DroppedSenderEndsWaitsAfterTheLastValue) {
  Runtime rt({.worker_threads = 2});
  EXPECT_EQ(rt.block_on(sender_goes_away()), "ok:succeeded,closed");
}

Task<std::string> modified_in_place() {
  auto [tx, rx] = watch<std::string>("page 1");
  auto changed = rx.changed();
  // The same value still counts as a change: waiters are woken.
  tx.send_modify([](std::string&) {});
  auto first = co_await changed;
  // Sent before the next changed() call, which must still report it although no one was waiting at
  // that moment.
  tx.send_modify([](std::string& v) { v += " of 3"; });
  auto second = co_await rx.changed();
  co_return std::string(first && second ? "woken:" : "missed:") + rx.borrow_and_update();
}

TEST(WatchTest, SendModifyChangesInPlaceAndWakes) {
  Runtime rt({.worker_threads = 2});
  // Comparing the expected with a string also fails when block_on returns an error.
  EXPECT_EQ(rt.block_on(modified_in_place()), "woken:page 1 of 3");
}

}  // namespace
}  // namespace platform::async
