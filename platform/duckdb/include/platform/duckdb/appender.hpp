#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "platform/duckdb/error.hpp"

namespace platform::duckdb {

class Appender;

// DuckDB's HUGEINT as the compiler's 128-bit integer.
__extension__ typedef __int128 Int128;

// Rows for an appender, a column at a time: up to capacity() rows, each cell
// set once by the setter of its column's type (BOOLEAN, SMALLINT, INTEGER,
// BIGINT, HUGEINT, FLOAT, DOUBLE, VARCHAR or BLOB; not checked), then handed over
// whole with Appender::append. VARCHAR cells take UTF-8 the table then
// checks as it does any appended text. A chunk comes from the appender it
// is for and must not outlive it.
class AppendChunk {
 public:
  AppendChunk(AppendChunk&& other) noexcept;
  AppendChunk& operator=(AppendChunk&&) = delete;
  AppendChunk(const AppendChunk&) = delete;
  AppendChunk& operator=(const AppendChunk&) = delete;
  ~AppendChunk();

  [[nodiscard]] static std::size_t capacity() noexcept;
  void set_null(std::size_t column, std::size_t row) noexcept;
  void set_bool(std::size_t column, std::size_t row, bool value) noexcept;
  void set_int16(std::size_t column, std::size_t row, std::int16_t value) noexcept;
  void set_int32(std::size_t column, std::size_t row, std::int32_t value) noexcept;
  void set_int64(std::size_t column, std::size_t row, std::int64_t value) noexcept;
  // HUGEINT.
  void set_int128(std::size_t column, std::size_t row, Int128 value) noexcept;
  void set_float(std::size_t column, std::size_t row, float value) noexcept;
  void set_double(std::size_t column, std::size_t row, double value) noexcept;
  // VARCHAR or BLOB; the bytes are copied.
  void set_bytes(std::size_t column, std::size_t row, std::string_view value) noexcept;

 private:
  friend class Appender;
  explicit AppendChunk(void* handle) noexcept : handle_(handle) {}
  void* handle_;  // duckdb_data_chunk
};

// Appends rows to one table: one value per column in column order, then
// end_row. Rows reach the table at flush (or destruction, whose errors are
// lost: call flush). Must not outlive its connection.
class Appender {
 public:
  Appender(Appender&& other) noexcept;
  Appender& operator=(Appender&&) = delete;
  Appender(const Appender&) = delete;
  Appender& operator=(const Appender&) = delete;
  ~Appender();

  [[nodiscard]] std::expected<void, Error> append_null();
  [[nodiscard]] std::expected<void, Error> append_bool(bool value);
  [[nodiscard]] std::expected<void, Error> append_int16(std::int16_t value);
  [[nodiscard]] std::expected<void, Error> append_int32(std::int32_t value);
  [[nodiscard]] std::expected<void, Error> append_int64(std::int64_t value);
  [[nodiscard]] std::expected<void, Error> append_float(float value);
  [[nodiscard]] std::expected<void, Error> append_double(double value);
  [[nodiscard]] std::expected<void, Error> append_varchar(std::string_view value);
  [[nodiscard]] std::expected<void, Error> append_blob(std::string_view value);
  [[nodiscard]] std::expected<void, Error> end_row();
  // An empty chunk with this appender's column types.
  [[nodiscard]] std::expected<AppendChunk, Error> chunk();
  // The first `rows` rows of `chunk` as rows of the table; the chunk is
  // empty again afterwards.
  [[nodiscard]] std::expected<void, Error> append(AppendChunk& chunk, std::size_t rows);
  [[nodiscard]] std::expected<void, Error> flush();

 private:
  friend class Connection;
  explicit Appender(void* handle) noexcept : handle_(handle) {}
  [[nodiscard]] std::expected<void, Error> check(bool ok);
  void* handle_;  // duckdb_appender
};

}  // namespace platform::duckdb
