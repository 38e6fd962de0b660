/*
 * Turns error codes into text and caught exceptions into Error values. Only task_failed carries
 * `detail` into its message.
 */
#include "platform/async/error.hpp"

#include <exception>
#include <stdexcept>

#include "platform/async/task.hpp"

namespace platform::async {

std::string Error::message() const {
  switch (code) {
    case ErrorCode::closed:
      return "closed";
    case ErrorCode::cancelled:
      return "task cancelled";
    case ErrorCode::timed_out:
      return "deadline has elapsed";
    case ErrorCode::would_block:
      return "would block";
    case ErrorCode::task_failed:
      return "task failed: " + detail;
  }
  return "unknown error";
}

namespace detail {

// `error` must not be null, as it is rethrown to find its type. A std::runtime_error("disk full")
// ends up as "task failed: disk full".
Error error_from_exception(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return Error{ErrorCode::task_failed, e.what()};
  } catch (...) {
    return Error{ErrorCode::task_failed, "unknown exception"};
  }
}

}  // namespace detail
}  // namespace platform::async
