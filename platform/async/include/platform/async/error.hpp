#pragma once
// The one error type of platform::async. Every failure of this library is a
// value of `Error`; exceptions thrown by user code inside a task are kept and
// turned into `ErrorCode::task_failed` only where a task's result leaves its
// runtime (JoinHandle, JoinSet, block_on).
#include <string>

namespace platform::async {

enum class ErrorCode {
  closed,       // the semaphore, channel or watch sender is gone or closed
  cancelled,    // the task was aborted (or its runtime shut down) before it finished
  timed_out,    // a `timeout` deadline passed first
  would_block,  // a non-waiting attempt found nothing available
  task_failed,  // the task ended with an exception; `detail` holds its what()
};

struct Error {
  ErrorCode code = ErrorCode::closed;
  std::string detail;

  // Fixed text per code ("task failed: <detail>" for task_failed).
  std::string message() const;
  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace platform::async
