#pragma once
// Runs several coroutines inside the calling task, at most `limit` of them at
// a time: the branches start in the order given, and each time a running one
// completes the next waiting one starts. Nothing is spawned, so the branches
// live and die with the caller's frame: when the caller is aborted, every
// running branch is destroyed (its RAII guards run) before the abort is
// over and the branches still waiting never start.
//
//   std::vector<Task<void>> branches;
//   for (auto& item : items) branches.push_back(handle(item, results));   // results in completion order
//   auto running = run_bounded(std::move(branches), 16);
//   co_await std::move(running);
//
// A branch that throws ends the whole group: the others are destroyed and the
// exception is rethrown to the caller.
#include <cstddef>
#include <deque>
#include <exception>
#include <vector>

#include "platform/async/detail/waiter.hpp"
#include "platform/async/task.hpp"

namespace platform::async {

namespace detail {

class BoundedAwaiter final : public Waiter {
 public:
  BoundedAwaiter(std::vector<Task<void>> branches, std::size_t limit);
  BoundedAwaiter(const BoundedAwaiter&) = delete;
  BoundedAwaiter& operator=(const BoundedAwaiter&) = delete;
  ~BoundedAwaiter();

  bool await_ready() const noexcept { return waiting_.empty(); }
  bool await_suspend(std::coroutine_handle<> handle);
  void await_resume();
  bool poll() noexcept override;

 private:
  struct Branch {
    Task<void> task;
    Slot slot;
  };
  // Starts waiting branches while there is room; true once all are over.
  bool fill() noexcept;
  // After running branch `index`: removes it when it completed. True when it did.
  bool settle(std::size_t index) noexcept;
  std::deque<Task<void>> waiting_;
  std::vector<Branch> running_;
  std::size_t limit_;
  std::exception_ptr error_;
};

}  // namespace detail

[[nodiscard]] Task<void> run_bounded(std::vector<Task<void>> branches, std::size_t limit);

}  // namespace platform::async
