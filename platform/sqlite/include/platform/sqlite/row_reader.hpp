#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "platform/sqlite/error.hpp"
#include "platform/sqlite/statement.hpp"

namespace platform::sqlite {

// Reads the current row of a statement column by column, in order. The first
// failure (a NULL where a value is required, a value of another storage class,
// an integer out of the requested range, a missing column) is kept; later reads
// return empty values, and finish() reports it. Records are decoded as:
//   RowReader row(statement);
//   record.id = row.int32(); record.name = row.text(); ...
//   if (auto done = row.finish(); !done) return error;
class RowReader {
 public:
  explicit RowReader(const Statement& statement) : statement_(statement) {}

  std::int32_t int32();
  std::int64_t int64();
  double real();
  // An integer column: 0 is false, any other value true.
  bool boolean();
  std::string text();

  std::optional<std::int32_t> optional_int32();
  std::optional<std::int64_t> optional_int64();
  std::optional<bool> optional_boolean();
  std::optional<std::string> optional_text();

  std::expected<void, Error> finish() const;

 private:
  // Claims the next column and gives its storage type; false when it cannot
  // be read (error kept or set).
  bool claim(int& column, bool nullable, ValueType& type);
  bool expect_type(int column, ValueType actual, ValueType expected);
  void fail(std::string message);

  const Statement& statement_;
  int next_ = 0;
  std::optional<Error> error_;
};

}  // namespace platform::sqlite
