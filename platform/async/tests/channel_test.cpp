/*
 * Drives the unbounded and the bounded channel from coroutines run by a Runtime, and checks order,
 * closing and refused sends. Each scenario is a task that spawns its senders or reader, joins them
 * and returns a value, which the TEST body compares after block_on. In the bounded scenario a
 * semaphore shared with the spawned sender lets the main task hold back its next step until that
 * sender has called send().
 */
#include <gtest/gtest.h>

#include <vector>

#include "test_support.hpp"

namespace platform::async {
namespace {

using testing::completes_at_once;

Task<void> send_range(Sender<int> tx, int from, int to) {
  for (int i = from; i < to; ++i) (void)tx.send(i);
  co_return;
}

// Ends when recv() yields an empty optional. The loop tests the optional and not the int, so the
// value 0 that the first sender starts with does not stop it.
Task<std::vector<int>> drain(Receiver<int> rx) {
  std::vector<int> got;
  while (std::optional<int> value = co_await rx.recv()) got.push_back(*value);
  co_return got;
}

// The receiver waits on an empty channel; the last sender leaving wakes it.
Task<std::vector<int>> closes_with_the_last_sender() {
  auto [tx, rx] = channel<int>();
  JoinHandle<std::vector<int>> reader = spawn(drain(std::move(rx)));
  // Each call copies tx, so once the block below destroys the original, the two tasks hold the
  // last senders. If this frame kept tx, the reader would never see the channel close and the
  // await on it would hang.
  JoinHandle<void> first = spawn(send_range(tx, 0, 100));
  JoinHandle<void> second = spawn(send_range(tx, 100, 200));
  { Sender<int> gone = std::move(tx); }
  auto first_done = co_await first;
  auto second_done = co_await second;
  auto got = co_await reader;
  co_return got.value_or(std::vector<int>{});
}

TEST(ChannelTest, DeliversEverySendInOrderPerSenderThenCloses) {
  Runtime rt({.worker_threads = 4});
  std::vector<int> got = rt.block_on(closes_with_the_last_sender()).value();
  ASSERT_EQ(got.size(), 200u);
  std::vector<int> low, high;
  // The two senders may interleave freely, so the values are split at 100 and order is checked
  // within each half only.
  for (int v : got) (v < 100 ? low : high).push_back(v);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(low[i], i);
    EXPECT_EQ(high[i], 100 + i);
  }
}

Task<bool> losing_recv_takes_nothing() {
  auto [tx, rx] = channel<int>();
  (void)tx.send(7);
  CancellationToken stop;
  stop.cancel();
  // The token branch is looked at first and wins; the queued value stays.
  auto race = select(stop.cancelled(), rx.recv());
  auto picked = co_await std::move(race);
  std::optional<int> still = rx.try_recv();
  rx.close();
  auto refused = tx.send(8);
  // The order of the tests matters: error() may be read only after !refused has shown that there
  // is one.
  co_return picked.index() == 0 && still == 7 && !refused && refused.error().code == ErrorCode::closed;
}

TEST(ChannelTest, AbandonedRecvKeepsTheValueAndClosedReceiverRefusesSends) {
  Runtime rt({.worker_threads = 2});
  EXPECT_TRUE(rt.block_on(losing_recv_takes_nothing()).value_or(false));
}

}  // namespace
}  // namespace platform::async

namespace platform::async {
namespace {

// The permit tells the spawner that send() has been called, not that this task is already
// suspended on it.
Task<std::expected<void, Error>> send_when_room(BoundedSender<int> tx, int value, std::shared_ptr<Semaphore> asked) {
  auto sent = tx.send(value);
  asked->add_permits(1);
  std::expected<void, Error> result = co_await std::move(sent);
  co_return result;
}

// Returns the name of the step that failed, so the EXPECT_EQ against "ok" prints it.
Task<std::string> bounded_flow() {
  auto [tx, rx] = bounded_channel<int>(2);
  auto first = tx.send(1);
  auto second = tx.send(2);
  std::expected<void, Error> first_sent = co_await std::move(first);
  std::expected<void, Error> second_sent = co_await std::move(second);
  if (!first_sent || !second_sent) co_return "first sends failed";
  auto another = tx.send(3);
  if (co_await completes_at_once(std::move(another))) co_return "a full channel took a value";
  if (tx.try_send(3).error().code != ErrorCode::would_block) co_return "try_send filled a full channel";

  auto asked = std::make_shared<Semaphore>(0);
  JoinHandle<std::expected<void, Error>> third = spawn(send_when_room(tx, 3, asked));
  auto third_asked = co_await asked->acquire();
  std::optional<int> one = co_await rx.recv();  // frees a place: the third goes in
  auto third_sent = co_await third;
  std::optional<int> two = co_await rx.recv();
  std::optional<int> three = co_await rx.recv();
  if (one != 1 || two != 2 || three != 3 || !third_sent || !*third_sent) co_return "values lost or reordered";

  (void)tx.try_send(4);
  (void)tx.try_send(5);
  // The channel was emptied above, so 4 and 5 take both places and 6 can end only through close().
  JoinHandle<std::expected<void, Error>> blocked = spawn(send_when_room(tx, 6, asked));
  auto blocked_asked = co_await asked->acquire();
  rx.close();
  auto refused = co_await blocked;
  // The outer result is the join and must hold a value; the inner one is the send and must hold
  // the error.
  if (!refused || *refused || refused->error().code != ErrorCode::closed) co_return "closing left a sender waiting";
  co_return "ok";
}

TEST(ChannelTest, BoundedChannelMakesSendersWaitForRoomAndCloseReleasesThem) {
  Runtime rt({.worker_threads = 2});
  EXPECT_EQ(rt.block_on(bounded_flow()), "ok");
}

}  // namespace
}  // namespace platform::async
