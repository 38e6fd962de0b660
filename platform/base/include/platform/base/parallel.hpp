#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace platform::base {

// Calls `work(i, t)` for every i below `count` from up to `threads` threads
// (the caller's among them), t being the slot of the thread that makes the
// call (0 for the caller), and returns once every call has returned. Indexes
// are handed out in increasing order; the calls must be independent of each
// other, so results go into slots the caller indexes by i. A thread that
// cannot be started leaves its share to the others. An exception thrown by a
// call stops the handing out and is rethrown here once every thread has
// stopped.
template <class Work>
void parallel_for(std::size_t count, std::size_t threads, const Work& work) {
  std::atomic<std::size_t> next{0};
  std::mutex failure_mutex;
  std::exception_ptr failure;  // guarded by failure_mutex
  const auto run = [&](std::size_t t) {
    try {
      for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) work(i, t);
    } catch (...) {
      next.store(count);
      std::lock_guard lock(failure_mutex);
      if (!failure) failure = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> started;
    const std::size_t wanted = std::min(threads, count);
    for (std::size_t t = 1; t < wanted; ++t) {
      try {
        started.emplace_back(run, t);
      } catch (const std::system_error&) {
        break;
      }
    }
    run(0);
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace platform::base
