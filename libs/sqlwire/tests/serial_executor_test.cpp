// The driver's serial executor: one handler at a time, in order, and a
// handler handed over with run_here taken by the thread that finds it idle.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "serial_executor.hpp"

namespace sqlwire::testing {
namespace {

using detail::SerialExecutor;

// An io_context run by `threads` threads until the test ends.
struct Pool {
  explicit Pool(int threads) : work(io.get_executor()) {
    for (int i = 0; i < threads; ++i) runners.emplace_back([this] { io.run(); });
  }
  ~Pool() {
    work.reset();
    for (auto& t : runners) t.join();
  }
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::vector<std::thread> runners;
};

// Handlers from several threads, by post, dispatch and run_here, on an
// io_context of four threads: never two at once, and each thread's in the
// order it handed them over.
TEST(SqlwireSerialExecutor, OneAtATimeAndInOrder) {
  constexpr int kSenders = 4, kEach = 2000;
  std::atomic<int> running{0}, overlaps{0}, done{0};
  std::vector<std::vector<int>> seen(kSenders);  // only touched by the handlers
  std::promise<void> all_done;
  {
    Pool pool(4);
    SerialExecutor serial(asio::any_io_executor(pool.io.get_executor()));
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([&, s] {
        for (int i = 0; i < kEach; ++i) {
          auto handler = [&, s, i] {
            if (running.fetch_add(1) != 0) overlaps.fetch_add(1);
            seen[static_cast<std::size_t>(s)].push_back(i);
            running.fetch_sub(1);
            if (done.fetch_add(1) + 1 == kSenders * kEach) all_done.set_value();
          };
          switch (i % 3) {
            case 0:
              asio::post(serial, handler);
              break;
            case 1:
              asio::dispatch(serial, handler);
              break;
            default:
              serial.run_here(handler);
              break;
          }
        }
      });
    }
    for (auto& t : senders) t.join();
    ASSERT_EQ(all_done.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  }
  EXPECT_EQ(overlaps.load(), 0);
  for (const auto& one : seen) {
    ASSERT_EQ(one.size(), static_cast<std::size_t>(kEach));
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(one[static_cast<std::size_t>(i)], i);
  }
}

TEST(SqlwireSerialExecutor, RunHereTakesAnIdleExecutorOnTheCallingThread) {
  Pool pool(1);
  SerialExecutor serial(asio::any_io_executor(pool.io.get_executor()));
  const auto me = std::this_thread::get_id();
  std::thread::id ran_on;
  serial.run_here([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, me) << "an idle executor runs the handler before run_here returns";

  // While a handler runs on the io_context, run_here queues behind it.
  std::promise<void> entered, release, second_ran;
  std::thread::id second_on;
  asio::post(serial, [&] {
    entered.set_value();
    release.get_future().wait();
  });
  entered.get_future().wait();
  serial.run_here([&] {
    second_on = std::this_thread::get_id();
    second_ran.set_value();
  });
  auto second = second_ran.get_future();
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
      << "ran beside the busy handler";
  release.set_value();
  ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_NE(second_on, me) << "a queued handler is the io_context's to run";
}

// From inside one of its own handlers, run_here does not nest: the handler
// it hands over runs once the current one has returned.
TEST(SqlwireSerialExecutor, RunHereInsideAHandlerRunsAfterIt) {
  Pool pool(1);
  SerialExecutor serial(asio::any_io_executor(pool.io.get_executor()));
  std::vector<int> order;
  std::promise<void> finished;
  serial.run_here([&] {
    serial.run_here([&] {
      order.push_back(2);
      finished.set_value();
    });
    order.push_back(1);
  });
  ASSERT_EQ(finished.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

// What holds an executor, as a connection's state does.
struct Owner {
  std::optional<SerialExecutor> serial;
};

// A queued handler that holds what holds the executor is a cycle; when the
// io_context goes without running it, the handler is destroyed all the same.
TEST(SqlwireSerialExecutor, QueuedHandlersGoWithTheirContext) {
  std::weak_ptr<Owner> watched;
  bool ran = false;
  {
    asio::io_context io;
    auto owner = std::make_shared<Owner>();
    owner->serial.emplace(asio::any_io_executor(io.get_executor()));
    watched = owner;
    asio::post(*owner->serial, [owner, &ran] { ran = true; });
    owner.reset();
    EXPECT_FALSE(watched.expired()) << "the queued handler holds its owner";
  }
  EXPECT_TRUE(watched.expired());
  EXPECT_FALSE(ran);
}

// Other services destroy what they hold after the executors have emptied
// their queues: a handler handed over then, from such a destructor, is
// destroyed at once rather than kept for a drain that will never run.
TEST(SqlwireSerialExecutor, HandlersHandedOverWhileTheContextShutsDownGoToo) {
  struct HandsOver {
    explicit HandsOver(std::shared_ptr<Owner> o) : owner(std::move(o)) {}
    HandsOver(HandsOver&&) noexcept = default;
    ~HandsOver() {
      if (owner) asio::post(*owner->serial, [o = owner] {});
    }
    std::shared_ptr<Owner> owner;
  };
  std::weak_ptr<Owner> watched;
  {
    asio::io_context io;
    auto owner = std::make_shared<Owner>();
    owner->serial.emplace(asio::any_io_executor(io.get_executor()));
    watched = owner;
    asio::post(io, [h = HandsOver(owner)] {});
    owner.reset();
  }
  EXPECT_TRUE(watched.expired());
}

}  // namespace
}  // namespace sqlwire::testing
