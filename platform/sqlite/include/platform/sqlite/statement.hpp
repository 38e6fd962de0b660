#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sqlite/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace platform::sqlite {

// The storage class of one column value of the current row.
enum class ValueType { integer, real, text, blob, null };

// One prepared statement. Move-only; finalised on destruction. Parameters are
// numbered from 1, columns from 0. A bind failure is kept and reported by the
// next step(), so a run of binds needs no checks of its own.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Statement& bind_null(int index);
  Statement& bind_int64(int index, std::int64_t value);
  Statement& bind_double(int index, double value);
  // Booleans are stored as the integers 0 and 1.
  Statement& bind_bool(int index, bool value);
  Statement& bind_text(int index, std::string_view value);
  Statement& bind_blob(int index, std::span<const std::byte> value);
  // Absent values bind NULL.
  Statement& bind_optional_int64(int index, const std::optional<std::int64_t>& value);
  Statement& bind_optional_text(int index, const std::optional<std::string>& value);

  int parameter_count() const noexcept;

  // Advances to the next row: true when a row is available, false when done.
  std::expected<bool, Error> step();
  // Steps to completion, discarding rows.
  std::expected<void, Error> execute();
  // Rewinds the statement so it can run again; bindings stay.
  void reset() noexcept;
  void clear_bindings() noexcept;

  int column_count() const noexcept;
  std::string column_name(int column) const;
  ValueType column_type(int column) const noexcept;
  std::int64_t column_int64(int column) const noexcept;
  double column_double(int column) const noexcept;
  std::string column_text(int column) const;
  std::vector<std::byte> column_blob(int column) const;

  // The statement's SQL text as prepared.
  std::string sql() const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) noexcept : db_(db), stmt_(stmt) {}
  void note_bind_result(int rc);

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::optional<Error> bind_error_;
};

}  // namespace platform::sqlite
