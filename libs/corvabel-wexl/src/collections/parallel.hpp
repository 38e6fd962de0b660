#pragma once

#include <algorithm>
#include <cstddef>
#include <thread>

#include "platform/base/parallel.hpp"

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
  platform::base::parallel_for(count, threads, [&](std::size_t i, std::size_t) { work(i); });
}

// Threads for CPU-bound work on many files: the machine's, at most eight.
inline std::size_t cpu_threads() {
  const unsigned hardware = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(hardware, 1, 8);
}

}  // namespace corvabel::wexl::collections::detail
