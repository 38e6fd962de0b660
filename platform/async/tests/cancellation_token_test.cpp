#include <gtest/gtest.h>

#include <thread>

#include "test_support.hpp"

namespace platform::async {
namespace {

using testing::join;

Task<void> wait_cancelled(CancellationToken token) {
  auto cancelled = token.cancelled();
  co_await cancelled;
}

// Each round races a waiter against a cancel from another thread; a cancel
// landing between the waiter's check and its registration would leave the
// waiter hanging and the join would never finish.
TEST(CancellationTokenTest, CancelIsNeverMissedBetweenCheckAndWait) {
  Runtime rt({.worker_threads = 4});
  for (int round = 0; round < 300; ++round) {
    CancellationToken token;
    JoinHandle<void> waiter = rt.spawn(wait_cancelled(token));
    std::thread canceller([token] { token.cancel(); });
    auto joined = rt.block_on(join(std::move(waiter)));
    canceller.join();
    ASSERT_TRUE(joined && joined->has_value()) << "round " << round;
  }
}

TEST(CancellationTokenTest, ChildTokensFollowTheirParentOnly) {
  Runtime rt({.worker_threads = 2});
  CancellationToken parent;
  CancellationToken child = parent.child_token();
  CancellationToken grandchild = child.child_token();
  CancellationToken sibling = parent.child_token();

  sibling.cancel();
  EXPECT_FALSE(parent.is_cancelled());
  EXPECT_FALSE(child.is_cancelled());

  JoinHandle<void> waiter = rt.spawn(wait_cancelled(grandchild));
  parent.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_TRUE(rt.block_on(join(std::move(waiter))).value().has_value());

  EXPECT_TRUE(parent.child_token().is_cancelled()) << "a child of a cancelled token starts cancelled";
}

}  // namespace
}  // namespace platform::async
