#pragma once
// Thread-local state of the poll running on this thread.
#include "platform/async/detail/waiter.hpp"

namespace platform::async::detail {

// Makes `task` and `slot` the running task and chain for the scope's lifetime.
class PollScope {
 public:
  PollScope(TaskCore* task, Slot* slot) noexcept;
  ~PollScope();
  PollScope(const PollScope&) = delete;
  PollScope& operator=(const PollScope&) = delete;

 private:
  TaskCore* previous_task_;
  Slot* previous_slot_;
};

TaskCore* running_task() noexcept;

}  // namespace platform::async::detail
