/*
 * Checks that UiQueue carries work from other threads to the thread that runs a GLib main context.
 * Each test has its own context, which runs nothing until pump is called, so posting and running
 * are separate steps.
 */
#include "platform/webview/ui_queue.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace platform::webview {
namespace {

class UiQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { context_ = g_main_context_new(); }
  void TearDown() override { g_main_context_unref(context_); }
  void pump() {
    // FALSE means don't wait: the loop ends once an iteration finds nothing to dispatch.
    while (g_main_context_iteration(context_, FALSE)) {}
  }
  GMainContext* context_ = nullptr;
};

TEST_F(UiQueueTest, RunsPostsFromManyThreadsInEachThreadsOrderOnTheLoopThread) {
  auto queue = UiQueue::create(context_);
  std::vector<std::vector<int>> seen(4);
  std::vector<std::thread> threads;
  const auto loop_thread = std::this_thread::get_id();
  bool all_on_loop = true;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        queue->post([&, t, i] {
          // The flag and the lists need no lock as long as tasks run on the loop thread alone.
          all_on_loop = all_on_loop && std::this_thread::get_id() == loop_thread;
          seen[t].push_back(i);
        });
      }
    });
  }
  for (auto& thread : threads) thread.join();
  pump();
  EXPECT_TRUE(all_on_loop);
  for (const auto& list : seen) {
    ASSERT_EQ(list.size(), 500u);
    for (int i = 0; i < 500; ++i) EXPECT_EQ(list[i], i);
  }
}

TEST_F(UiQueueTest, TaskPostedWhileDrainingRunsAfterTheOnesBeforeIt) {
  auto queue = UiQueue::create(context_);
  std::vector<int> order;
  queue->post([&] {
    order.push_back(1);
    // By now 2 is already waiting, so 3 goes behind it.
    queue->post([&] { order.push_back(3); });
  });
  queue->post([&] { order.push_back(2); });
  pump();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST_F(UiQueueTest, ClosedQueueDropsPendingAndRefusesNewWork) {
  auto queue = UiQueue::create(context_);
  int runs = 0;
  EXPECT_TRUE(queue->post([&] { ++runs; }));
  // Closing comes before the first pump, so the accepted task is still pending and must be
  // dropped.
  queue->close();
  EXPECT_FALSE(queue->post([&] { ++runs; }));
  pump();
  EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace platform::webview
