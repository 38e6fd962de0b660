#include "platform/duckdb/appender.hpp"

#include <duckdb.h>

#include <utility>

namespace platform::duckdb {

namespace {
duckdb_appender as_appender(void* h) { return static_cast<duckdb_appender>(h); }
}  // namespace

Appender::Appender(Appender&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Appender::~Appender() {
  if (handle_) {
    auto appender = as_appender(handle_);
    duckdb_appender_destroy(&appender);
  }
}

std::expected<void, Error> Appender::check(bool ok) {
  if (ok) return {};
  const char* message = duckdb_appender_error(as_appender(handle_));
  return std::unexpected(Error{message ? message : "appending failed"});
}

std::expected<void, Error> Appender::append_null() {
  return check(duckdb_append_null(as_appender(handle_)) == DuckDBSuccess);
}
std::expected<void, Error> Appender::append_bool(bool value) {
  return check(duckdb_append_bool(as_appender(handle_), value) == DuckDBSuccess);
}
std::expected<void, Error> Appender::append_int16(std::int16_t value) {
  return check(duckdb_append_int16(as_appender(handle_), value) == DuckDBSuccess);
}
std::expected<void, Error> Appender::append_int32(std::int32_t value) {
  return check(duckdb_append_int32(as_appender(handle_), value) == DuckDBSuccess);
}
std::expected<void, Error> Appender::append_int64(std::int64_t value) {
  return check(duckdb_append_int64(as_appender(handle_), value) == DuckDBSuccess);
}
std::expected<void, Error> Appender::append_float(float value) {
  return check(duckdb_append_float(as_appender(handle_), value) == DuckDBSuccess);
}
std::expected<void, Error> Appender::append_double(double value) {
  return check(duckdb_append_double(as_appender(handle_), value) == DuckDBSuccess);
}
std::expected<void, Error> Appender::append_varchar(std::string_view value) {
  return check(duckdb_append_varchar_length(as_appender(handle_), value.data(), value.size()) == DuckDBSuccess);
}
std::expected<void, Error> Appender::append_blob(std::string_view value) {
  return check(duckdb_append_blob(as_appender(handle_), value.data(), value.size()) == DuckDBSuccess);
}
std::expected<void, Error> Appender::end_row() {
  return check(duckdb_appender_end_row(as_appender(handle_)) == DuckDBSuccess);
}
std::expected<void, Error> Appender::flush() {
  return check(duckdb_appender_flush(as_appender(handle_)) == DuckDBSuccess);
}

}  // namespace platform::duckdb
