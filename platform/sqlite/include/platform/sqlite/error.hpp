#pragma once

#include <string>

namespace platform::sqlite {

// A failure of the SQLite layer: SQLite's result code and its message text
// (sqlite3_errmsg), or one of the few failures this layer raises itself.
class Error {
 public:
  // Result code used for failures raised by this layer rather than by SQLite.
  static constexpr int kNotFoundCode = -1;
  static constexpr int kDecodeCode = -2;

  Error(int code, std::string message);

  // A statement expected to yield a row yielded none. Message "Record not found".
  static Error not_found();

  // A column could not be read into the requested type (NULL, wrong type, range).
  static Error decode(std::string message);

  // The extended SQLite result code, or one of the codes above.
  int code() const noexcept { return code_; }
  // The primary result code (the low byte of an extended code).
  int primary_code() const noexcept;
  const std::string& message() const noexcept { return message_; }

  bool is_not_found() const noexcept { return code_ == kNotFoundCode; }
  bool is_busy() const noexcept;
  bool is_constraint() const noexcept;

 private:
  int code_;
  std::string message_;
};

}  // namespace platform::sqlite
