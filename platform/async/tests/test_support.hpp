#pragma once
// Helpers shared by the platform::async tests.
#include <atomic>
#include <future>
#include <thread>

#include "platform/async/async.hpp"

namespace platform::async::testing {

// Counts its own destruction: stands for an RAII guard with "abandoned call" duties.
struct DropCounter {
  std::atomic<int>* drops;
  explicit DropCounter(std::atomic<int>& d) : drops(&d) {}
  DropCounter(DropCounter&& other) noexcept : drops(std::exchange(other.drops, nullptr)) {}
  ~DropCounter() {
    if (drops) drops->fetch_add(1);
  }
};

// True when `awaitable` completes without waiting: it races a branch that is
// always ready, and select looks at `awaitable` first.
template <class A>
Task<bool> completes_at_once(A awaitable) {
  CancellationToken always;
  always.cancel();
  auto race = select(std::move(awaitable), always.cancelled());
  auto picked = co_await std::move(race);
  co_return picked.index() == 0;
}

// Keeps a worker thread busy without suspending until `release` is set, so a
// one-thread runtime polls nothing else meanwhile.
inline Task<void> occupy_worker(std::promise<void>* started, const std::atomic<bool>* release) {
  started->set_value();
  while (!release->load()) std::this_thread::yield();
  co_return;
}

}  // namespace platform::async::testing

namespace platform::async::testing {

// Awaits a handle; lets a test thread join a task through block_on.
template <class T>
Task<std::expected<T, Error>> join(JoinHandle<T> handle) {
  std::expected<T, Error> result = co_await handle;
  co_return result;
}

}  // namespace platform::async::testing
