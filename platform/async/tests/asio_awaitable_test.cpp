/*
 * Checks that a task can await an asio coroutine through await_asio: values, void and exceptions
 * come back to the task, and giving up the wait cancels the coroutine. The wait is given up by
 * aborting the task, losing a select, destroying the runtime, and aborting in a race with
 * completion. The cancellation tests use a Witness, whose promises let the test thread wait for
 * stages inside the coroutine instead of sleeping.
 */
#include "platform/async/asio_awaitable.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "test_support.hpp"

namespace platform::async {
namespace {

using namespace std::chrono_literals;
using testing::join;

// Neither copyable nor default-constructible: the value must be moved through.
struct Answer {
  explicit Answer(std::string t) : text(std::make_unique<std::string>(std::move(t))) {}
  std::unique_ptr<std::string> text;
};

// Suspends once on a real asio operation, so the value crosses threads.
asio::awaitable<Answer> answer_after_a_timer(std::string text) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
  co_await timer.async_wait(asio::use_awaitable);
  co_return Answer(std::move(text));
}

Task<std::string> read_answer() {
  auto run = await_asio(answer_after_a_timer("forty-two"));
  Answer answer = co_await std::move(run);
  co_return *answer.text;
}

TEST(AsioAwaitableTest, ValueOfTheCoroutineReachesTheTask) {
  Runtime rt({.worker_threads = 2});
  EXPECT_EQ(rt.block_on(read_answer()).value(), "forty-two");
}

asio::awaitable<void> set_after_a_timer(std::shared_ptr<std::atomic<bool>> flag) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
  co_await timer.async_wait(asio::use_awaitable);
  flag->store(true);
}

Task<bool> run_void_on(asio::io_context* io) {
  // Shared because the coroutine and the task may run on different threads. Reading true after the
  // await shows that the coroutine had got past its timer.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto run = await_asio(*io, set_after_a_timer(flag));
  co_await std::move(run);
  co_return flag->load();
}

// A void coroutine on an io_context the caller names, run by a thread of its own.
TEST(AsioAwaitableTest, VoidCoroutineOnAGivenIoContext) {
  Runtime rt({.worker_threads = 1});
  asio::io_context io;
  // Without the guard, io.run() could return before the coroutine is posted, as the context has no
  // work yet. Resetting it later lets run() return, which the join depends on.
  auto work = asio::make_work_guard(io);
  std::thread io_thread([&io] { io.run(); });
  EXPECT_TRUE(rt.block_on(run_void_on(&io)).value());
  work.reset();
  io_thread.join();
}

asio::awaitable<int> fail_after_a_timer() {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
  co_await timer.async_wait(asio::use_awaitable);
  throw std::runtime_error("boom");
}

Task<std::string> catch_failure() {
  auto run = await_asio(fail_after_a_timer());
  try {
    co_await std::move(run);
  } catch (const std::runtime_error& error) {
    co_return std::string("caught ") + error.what();
  }
  co_return "no exception";
}

TEST(AsioAwaitableTest, ExceptionIsRethrownAtTheAwait) {
  Runtime rt({.worker_threads = 2});
  EXPECT_EQ(rt.block_on(catch_failure()).value(), "caught boom");
}

// What the abandoned coroutine reports from inside.
struct Witness {
  // A promise can be set only once, so each coroutine under test needs a Witness of its own.
  std::promise<void> waiting;
  std::promise<std::error_code> wait_ended;
  std::promise<void> frame_gone;
};

struct SignalOnDestroy {
  std::shared_ptr<Witness> witness;
  ~SignalOnDestroy() { witness->frame_gone.set_value(); }
};

asio::awaitable<int> wait_an_hour(std::shared_ptr<Witness> witness) {
  // The first local is destroyed last: frame_gone is signalled when the coroutine returns, and
  // equally when its suspended frame is destroyed without running on.
  SignalOnDestroy guard{witness};
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  witness->waiting.set_value();
  std::error_code error;
  // A cancelled wait throws operation_aborted; catching it here lets the test read the code
  // through wait_ended.
  try {
    co_await timer.async_wait(asio::use_awaitable);
  } catch (const std::system_error& e) {
    error = e.code();
  }
  witness->wait_ended.set_value(error);
  co_return 1;
}

Task<int> await_an_hour(std::shared_ptr<Witness> witness) {
  auto run = await_asio(wait_an_hour(std::move(witness)));
  co_return co_await std::move(run);
}

TEST(AsioAwaitableTest, AbortingTheTaskCancelsTheCoroutine) {
  Runtime rt({.worker_threads = 2});
  auto witness = std::make_shared<Witness>();
  auto waiting = witness->waiting.get_future();
  auto wait_ended = witness->wait_ended.get_future();
  auto frame_gone = witness->frame_gone.get_future();
  JoinHandle<int> handle = rt.spawn(await_an_hour(witness));
  // An abort before the coroutine has started would not exercise its cancellation, so the test
  // waits for the signal. The 10 s limit turns a hang into a failure.
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  handle.abort();
  // value() opens block_on's own result; what is left is the join result, which holds the task's
  // value or its error.
  auto joined = rt.block_on(join(std::move(handle))).value();
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error().code, ErrorCode::cancelled);
  ASSERT_EQ(wait_ended.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(wait_ended.get(), asio::error::operation_aborted);
  EXPECT_EQ(frame_gone.wait_for(10s), std::future_status::ready);
}

Task<std::string> hour_or_stop(std::shared_ptr<Witness> witness, CancellationToken stop) {
  auto race = select(await_an_hour(std::move(witness)), stop.cancelled());
  auto picked = co_await std::move(race);
  // Index 1 is the second branch, the token; the hour-long wait would give index 0.
  co_return picked.index() == 1 ? "stopped" : "finished";
}

// A losing select branch is abandoned the same way; the task goes on.
TEST(AsioAwaitableTest, LosingSelectBranchCancelsTheCoroutine) {
  Runtime rt({.worker_threads = 2});
  auto witness = std::make_shared<Witness>();
  auto waiting = witness->waiting.get_future();
  auto wait_ended = witness->wait_ended.get_future();
  CancellationToken stop;
  JoinHandle<std::string> handle = rt.spawn(hour_or_stop(witness, stop));
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  stop.cancel();
  EXPECT_EQ(rt.block_on(join(std::move(handle))).value().value(), "stopped");
  ASSERT_EQ(wait_ended.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(wait_ended.get(), asio::error::operation_aborted);
}

// The runtime goes away while a coroutine waits: the task is aborted and the
// coroutine's frame is freed with the io_context (no leak, no late access).
TEST(AsioAwaitableTest, ShutdownWithAPendingCoroutine) {
  // The witness and the futures live outside the block because they are used after the runtime's
  // destructor has run.
  auto witness = std::make_shared<Witness>();
  auto waiting = witness->waiting.get_future();
  auto frame_gone = witness->frame_gone.get_future();
  {
    Runtime rt({.worker_threads = 2});
    rt.spawn(await_an_hour(witness)).detach();
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  }
  // Only the end of the frame is checked: a frame destroyed while suspended runs its destructors
  // but does not reach the line that sets wait_ended.
  EXPECT_EQ(frame_gone.wait_for(10s), std::future_status::ready);
}

asio::awaitable<int> hop_then_answer(int hops) {
  auto executor = co_await asio::this_coro::executor;
  // Each hop suspends and goes back through the executor, which spreads out the moments at which
  // the coroutines end; with 0 hops the loop is skipped.
  for (int i = 0; i < hops; ++i) co_await asio::post(executor, asio::use_awaitable);
  co_return hops;
}

Task<int> await_hops(int hops) {
  auto run = await_asio(hop_then_answer(hops));
  co_return co_await std::move(run);
}

// Aborts land before, during and after the coroutine's end: whichever wins,
// nothing is touched after it is freed (checked by the sanitizer build).
TEST(AsioAwaitableTest, AbortRacingTheEndIsSafe) {
  Runtime rt({.worker_threads = 3});
  std::vector<JoinHandle<int>> handles;
  // Hop counts repeat from 0 to 7, so task 10 makes 2 hops and task 11 makes 3.
  for (int i = 0; i < 200; ++i) handles.push_back(rt.spawn(await_hops(i % 8)));
  int finished = 0;
  for (std::size_t i = 0; i < handles.size(); ++i) {
    // Even tasks are aborted, odd ones run to their end. An abort may come too late, and then the
    // value must still be right: 2 for task 10.
    if (i % 2 == 0) handles[i].abort();
    auto joined = rt.block_on(join(std::move(handles[i]))).value();
    if (joined.has_value()) {
      EXPECT_EQ(*joined, static_cast<int>(i % 8));
      ++finished;
    } else {
      EXPECT_EQ(joined.error().code, ErrorCode::cancelled);
    }
  }
  // A lower bound, since an aborted task may have finished before its abort arrived.
  EXPECT_GE(finished, 100);  // the ones never aborted
}

}  // namespace
}  // namespace platform::async
