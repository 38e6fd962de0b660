#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "platform/duckdb/error.hpp"

namespace platform::duckdb {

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
  [[nodiscard]] std::expected<void, Error> flush();

 private:
  friend class Connection;
  explicit Appender(void* handle) noexcept : handle_(handle) {}
  [[nodiscard]] std::expected<void, Error> check(bool ok);
  void* handle_;  // duckdb_appender
};

}  // namespace platform::duckdb
