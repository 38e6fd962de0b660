#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace corvabel::wexl::collections::detail {

// Calls `work(i)` for every i below `count`, from up to `threads` threads
// (the caller's among them), and returns once every call has returned. The
// calls must be independent of each other; results go into slots the caller
// indexes by i, so their order never depends on the threads. A thread that
// cannot be started only leaves more of the work to the others.
// An exception thrown by a call stops the handing out of further indices
// and is rethrown here, once every thread has stopped.
template <class Work>
void for_each_index(std::size_t count, std::size_t threads, const Work& work) {
  std::atomic<std::size_t> next{0};
  std::mutex failure_mutex;
  std::exception_ptr failure;  // guarded by failure_mutex
  auto run = [&] {
    try {
      for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) work(i);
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
        started.emplace_back(run);
      } catch (const std::system_error&) {
        break;
      }
    }
    run();
  }
  if (failure) std::rethrow_exception(failure);
}

// Threads for CPU-bound work on many files: the machine's, at most eight.
inline std::size_t cpu_threads() {
  const unsigned hardware = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(hardware, 1, 8);
}

}  // namespace corvabel::wexl::collections::detail
