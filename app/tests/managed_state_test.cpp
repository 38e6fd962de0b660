/*
 * Checks that a holder of shared state keyed by type keeps the first value registered for a type,
 * both when calls follow one another and when eight threads register at once.
 */
#include "corvabel_lib/host/managed_state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace corvabel_lib::host {
namespace {

struct Counter {
  int value = 0;
};

TEST(ManagedStateTest, FirstRegistrationWinsAndLookupsFindItByType) {
  ManagedState state;
  EXPECT_EQ(state.try_get<Counter>(), nullptr);
  auto first = std::make_shared<Counter>(Counter{1});
  EXPECT_TRUE(state.manage(first));
  EXPECT_FALSE(state.manage(std::make_shared<Counter>(Counter{2})));
  EXPECT_EQ(state.get<Counter>(), first);
  EXPECT_EQ(state.try_get<int>(), nullptr);
}

TEST(ManagedStateTest, ConcurrentRegistrationsSettleOnOneValue) {
  ManagedState state;
  std::atomic<int> stored{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&state, &stored, i] {
      // Which thread gets in first is not fixed, so the test counts successful calls instead of
      // checking the stored number.
      if (state.manage(std::make_shared<Counter>(Counter{i}))) ++stored;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(stored.load(), 1);
  ASSERT_NE(state.try_get<Counter>(), nullptr);
}

}  // namespace
}  // namespace corvabel_lib::host
