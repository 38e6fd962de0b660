/*
 * Checks that calls numbered from 0 within each document are handed out in number order, however
 * they arrive. `Runs` passes each arrival to the order and collects what comes back: calls now
 * ready, a refused call, and calls dropped along with a forgotten document. The tests compare
 * those lists after a chosen series of arrivals.
 */
#include "call_order.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::webview::detail {
namespace {

using Order = CallOrder<std::string>;

// The calls that ran, in the order they were handed out.
struct Runs {
  Order order;
  std::vector<std::string> ran;
  std::vector<std::string> refused;
  std::vector<std::string> dropped;
  void arrive(std::string_view document, std::uint64_t position, std::string call) {
    auto arrival = order.arrive(document, position, std::move(call));
    ran.insert(ran.end(), arrival.ready.begin(), arrival.ready.end());
    if (arrival.refused) refused.push_back(*arrival.refused);
    dropped.insert(dropped.end(), arrival.dropped.begin(), arrival.dropped.end());
  }
};

TEST(CallOrderTest, RunsEachDocumentsCallsInTheirNumbersOrderWhateverOrderTheyArriveIn) {
  Runs runs;
  runs.arrive("a", 2, "a2");
  runs.arrive("a", 1, "a1");
  EXPECT_TRUE(runs.ran.empty());  // nothing runs before call 0
  runs.arrive("b", 0, "b0");      // another document does not wait for this one
  // One arrival can release several calls: 0 brings out the held 1 and 2, while 4 then waits for
  // 3.
  runs.arrive("a", 0, "a0");
  runs.arrive("a", 4, "a4");
  runs.arrive("a", 3, "a3");
  EXPECT_EQ(runs.ran, (std::vector<std::string>{"b0", "a0", "a1", "a2", "a3", "a4"}));
  EXPECT_TRUE(runs.refused.empty());
}

TEST(CallOrderTest, RefusesANumberItsDocumentAlreadyUsed) {
  Runs runs;
  runs.arrive("a", 0, "a0");
  runs.arrive("a", 2, "a2");
  runs.arrive("a", 0, "again 0");  // already run
  runs.arrive("a", 2, "again 2");  // already held
  // Filling the gap releases the first "a2", which shows that the refused repeat did not replace
  // the held call.
  runs.arrive("a", 1, "a1");
  EXPECT_EQ(runs.ran, (std::vector<std::string>{"a0", "a1", "a2"}));
  EXPECT_EQ(runs.refused, (std::vector<std::string>{"again 0", "again 2"}));
}

TEST(CallOrderTest, ForgetsTheOldestDocumentBeyondAFewAndHandsBackWhatItHeld) {
  Runs runs;
  runs.arrive("old", 1, "old1");  // held: its call 0 never comes
  // Starts at 1 because "old" already takes one place, so this fills the limit without passing it;
  // "new" is the one too many.
  for (std::size_t i = 1; i < Order::kDocumentsKept; ++i) runs.arrive("d" + std::to_string(i), 0, "d0");
  EXPECT_TRUE(runs.dropped.empty());
  runs.arrive("new", 0, "new0");
  EXPECT_EQ(runs.dropped, (std::vector<std::string>{"old1"}));
  runs.arrive("old", 0, "old0");  // a forgotten document starts again from 0
  EXPECT_EQ(runs.ran.back(), "old0");
  EXPECT_EQ(runs.order.drain(), std::vector<std::string>{});
  // Held, as calls 0 to 2 never came, yet drain() still hands it back.
  runs.arrive("x", 3, "x3");
  EXPECT_EQ(runs.order.drain(), std::vector<std::string>{"x3"});
}

}  // namespace
}  // namespace platform::webview::detail
