#pragma once

#include <string>

namespace platform::base {

// What went wrong, coarsely; the message says the rest.
enum class ErrorCode {
  invalid_input,  // the text or bytes given are malformed or refused
  io,             // a system call on a file or folder failed; `os_error` holds errno
  other,
};

// The one error type of platform::base: a code, a fixed message (with the
// path or system text appended where that helps), and the errno of a failed
// system call. Messages never contain the bytes of a decoded or hashed value.
struct Error {
  ErrorCode code = ErrorCode::other;
  std::string message;
  int os_error = 0;

  // True when a system call failed because the path does not exist (ENOENT).
  [[nodiscard]] bool not_found() const noexcept;
  // True when an exclusive create met an existing path (EEXIST).
  [[nodiscard]] bool already_exists() const noexcept;
};

}  // namespace platform::base
