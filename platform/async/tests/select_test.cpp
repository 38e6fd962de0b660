/*
 * Checks how select picks among its branches and what becomes of the losers. Scenarios build their
 * branches from cancellation tokens, notifies, a mutex lock and plain tasks, and return the
 * winner's index, alone or combined with a drop count. The TEST bodies set up what must be ready
 * or blocked beforehand and inspect the shared objects afterwards, to see that a loser kept
 * neither a wake nor a lock.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "test_support.hpp"

namespace platform::async {
namespace {

using testing::completes_at_once;
using testing::DropCounter;
using testing::join;

// Takes two or three flags, at least one of them true, or the race would never end. The number of
// branches is fixed at compile time, hence one select call per size. For {false, true, true}
// tokens 1 and 2 are both cancelled and the result is 1.
Task<std::size_t> pick_among(std::vector<bool> ready) {
  std::vector<CancellationToken> tokens(ready.size());
  for (std::size_t i = 0; i < ready.size(); ++i) {
    if (ready[i]) tokens[i].cancel();
  }
  if (ready.size() == 2) {
    auto race = select(tokens[0].cancelled(), tokens[1].cancelled());
    auto picked = co_await std::move(race);
    co_return picked.index();
  }
  auto race = select(tokens[0].cancelled(), tokens[1].cancelled(), tokens[2].cancelled());
  auto picked = co_await std::move(race);
  co_return picked.index();
}

TEST(SelectTest, FirstReadyBranchInTheGivenOrderWins) {
  struct Case {
    std::vector<bool> ready;
    std::size_t winner;
  };
  const std::vector<Case> cases = {
      {{true, true}, 0}, {{false, true}, 1}, {{true, false}, 0}, {{false, true, true}, 1}, {{false, false, true}, 2},
  };
  Runtime rt({.worker_threads = 2});
  for (const Case& c : cases) {
    EXPECT_EQ(rt.block_on(pick_among(c.ready)), c.winner) << ::testing::PrintToString(c.ready);
  }
}

Task<std::size_t> pick_first_of_two(Notify* a, Notify* b, std::promise<void>* about_to_wait) {
  auto wait_a = a->notified();
  auto wait_b = b->notified();
  about_to_wait->set_value();
  auto race = select(std::move(wait_a), std::move(wait_b));
  auto picked = co_await std::move(race);
  co_return picked.index();
}

// Both branches become ready while the task cannot run; at its one wake-up
// the earlier branch wins although the later one was ready first, and the
// loser's unused wake-one is stored for the next waiter.
TEST(SelectTest, EarlierBranchWinsWhenBothAreReadyAtTheSameWakeUp) {
  // One worker is essential: while the blocker occupies it, the picker cannot run between the two
  // notifies below and so finds both branches ready at once.
  Runtime rt({.worker_threads = 1});
  Notify a, b;
  std::promise<void> about_to_wait, occupied;
  std::atomic<bool> release{false};
  JoinHandle<std::size_t> picker = rt.spawn(pick_first_of_two(&a, &b, &about_to_wait));
  about_to_wait.get_future().wait();
  // Runs after the picker's poll on the only worker: the picker is suspended.
  JoinHandle<void> blocker = rt.spawn(testing::occupy_worker(&occupied, &release));
  occupied.get_future().wait();
  b.notify_one();
  a.notify_one();
  release.store(true);
  EXPECT_EQ(rt.block_on(join(std::move(picker))).value(), 0u);
  // Completes at once only if the wake that b's losing branch had received went back to b.
  EXPECT_TRUE(rt.block_on(completes_at_once(b.notified())).value());
}

Task<void> hold_guard_forever(std::atomic<int>* drops) {
  DropCounter guard(*drops);
  Notify never;
  co_await never.notified();
}

Task<void> notify_soon(std::shared_ptr<Notify> go) {
  go->notify_one();
  co_return;
}

// The guard task is the first branch, so it has started and built its guard before go is looked
// at, even if go's permit is already stored. go wins as index 2 and one guard is dropped, giving 2
// * 10 + 1 = 21.
Task<int> losers_are_dropped_before_return(std::atomic<int>* drops, std::shared_ptr<Mutex> mutex) {
  auto go = std::make_shared<Notify>();
  JoinHandle<void> later = spawn(notify_soon(go));
  auto race = select(hold_guard_forever(drops), mutex->lock(), go->notified());
  auto picked = co_await std::move(race);
  // Seen at once, with no wait: the losing task branch's guard is gone.
  co_return static_cast<int>(picked.index()) * 10 + drops->load();
}

TEST(SelectTest, LosersAreCancelledBeforeSelectReturns) {
  Runtime rt({.worker_threads = 2});
  std::atomic<int> drops{0};
  auto mutex = std::make_shared<Mutex>();
  auto held = mutex->try_lock();  // keeps the lock branch waiting
  EXPECT_EQ(rt.block_on(losers_are_dropped_before_return(&drops, mutex)), 21);
  // Frees the lock. Had the losing lock() stayed queued, the lock would pass to it here and still
  // count as locked.
  held.reset();
  EXPECT_FALSE(mutex->is_locked()) << "a losing lock() must not keep the lock";
}

// The unreachable co_return makes this a coroutine. Without it the exception would leave the call
// itself, before select had any branch to run.
Task<int> throws_logic_error() {
  throw std::logic_error("bad branch");
  co_return 0;
}

Task<std::string> winner_throws() {
  Notify never;
  try {
    auto race = select(throws_logic_error(), never.notified());
    auto picked = co_await std::move(race);
    co_return "no exception";
  } catch (const std::logic_error& e) {
    co_return e.what();
  }
}

TEST(SelectTest, ExceptionOfTheWinningBranchIsRethrown) {
  Runtime rt({.worker_threads = 2});
  EXPECT_EQ(rt.block_on(winner_throws()), "bad branch");
}

}  // namespace
}  // namespace platform::async
