/*
 * Decodes a row's columns in sequence and lets the caller check for failure once, at the end.
 * Typed reads go through claim(), which hands out the next column index and its storage type,
 * before the type is checked and the value fetched. Once an error is kept, claim() refuses further
 * reads, so they give zero, false, empty text or nullopt without touching the row. An empty
 * optional can therefore mean NULL or a failure; finish() tells which. The reader only refers to
 * the statement, which must stay on the same row until the last read.
 */
#include "platform/sqlite/row_reader.hpp"

#include <fmt/format.h>

#include <limits>

namespace platform::sqlite {

namespace {

const char* type_name(ValueType type) {
  switch (type) {
    case ValueType::integer:
      return "INTEGER";
    case ValueType::real:
      return "REAL";
    case ValueType::text:
      return "TEXT";
    case ValueType::blob:
      return "BLOB";
    case ValueType::null:
      return "NULL";
  }
  return "NULL";
}

}  // namespace

void RowReader::fail(std::string message) {
  // Later failures are dropped, so finish() names the column where decoding first went wrong.
  if (!error_) error_ = Error::decode(std::move(message));
}

// `type` is written only once the column is known to exist, so callers test the result before
// looking at it. With `nullable` a NULL counts as success and is left to the caller.
bool RowReader::claim(int& column, bool nullable, ValueType& type) {
  column = next_++;
  if (error_) return false;
  if (column >= statement_.column_count()) {
    fail(fmt::format("Row has no column {}", column));
    return false;
  }
  type = statement_.column_type(column);
  if (type == ValueType::null && !nullable) {
    fail(fmt::format("Unexpected NULL in column {} (`{}`)", column, statement_.column_name(column)));
    return false;
  }
  return true;
}

bool RowReader::expect_type(int column, ValueType actual, ValueType expected) {
  if (actual == expected) return true;
  fail(fmt::format("Column {} (`{}`) holds {}, expected {}", column, statement_.column_name(column), type_name(actual),
                   type_name(expected)));
  return false;
}

std::int64_t RowReader::int64() { return optional_int64().value_or(0); }

std::optional<std::int64_t> RowReader::optional_int64() {
  int column = 0;
  ValueType type{};
  if (!claim(column, true, type) || type == ValueType::null) return std::nullopt;
  if (!expect_type(column, type, ValueType::integer)) return std::nullopt;
  return statement_.column_int64(column);
}

std::int32_t RowReader::int32() {
  int column = 0;
  ValueType type{};
  if (!claim(column, false, type)) return 0;
  // The claim above only rules out NULL; stepping back lets optional_int32() claim the same column
  // again and check type and range.
  --next_;
  return optional_int32().value_or(0);
}

std::optional<std::int32_t> RowReader::optional_int32() {
  // Saved first because optional_int64() moves next_ on, and the message needs this column's
  // index.
  const int column = next_;
  const auto value = optional_int64();
  if (!value) return std::nullopt;
  // 3000000000 is above 2147483647, so it is reported rather than truncated.
  if (*value < std::numeric_limits<std::int32_t>::min() || *value > std::numeric_limits<std::int32_t>::max()) {
    fail(fmt::format("Column {} (`{}`) value {} does not fit a 32-bit integer", column, statement_.column_name(column),
                     *value));
    return std::nullopt;
  }
  return static_cast<std::int32_t>(*value);
}

double RowReader::real() {
  int column = 0;
  ValueType type{};
  if (!claim(column, false, type)) return 0.0;
  // An integral value in a REAL column comes back as INTEGER storage.
  if (type == ValueType::integer || type == ValueType::real) return statement_.column_double(column);
  // Called for its error alone: text and blobs end here, NULL having been refused by claim().
  expect_type(column, type, ValueType::real);
  return 0.0;
}

bool RowReader::boolean() {
  int column = 0;
  ValueType type{};
  if (!claim(column, false, type)) return false;
  // Steps back as int32() does, since claim() has already moved past the column.
  --next_;
  return optional_boolean().value_or(false);
}

std::optional<bool> RowReader::optional_boolean() {
  const auto value = optional_int64();
  if (!value) return std::nullopt;
  return *value != 0;
}

// Texts are most of what rows hold: each column is claimed once, its type
// read once, and the text built in place.
std::string RowReader::text() {
  int column = 0;
  ValueType type{};
  if (!claim(column, false, type)) return {};
  if (!expect_type(column, type, ValueType::text)) return {};
  return statement_.column_text(column);
}

std::optional<std::string> RowReader::optional_text() {
  int column = 0;
  ValueType type{};
  if (!claim(column, true, type) || type == ValueType::null) return std::nullopt;
  if (!expect_type(column, type, ValueType::text)) return std::nullopt;
  return std::optional<std::string>(std::in_place, statement_.column_text(column));
}

std::expected<void, Error> RowReader::finish() const {
  if (error_) return std::unexpected(*error_);
  return {};
}

}  // namespace platform::sqlite
