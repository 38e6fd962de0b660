/*
 * Writes rows into a DuckDB table through the C API, either value by value or in whole column-wise
 * chunks. With an Appender, the append calls fill a row from left to right and end_row closes it;
 * chunk() instead builds an AppendChunk shaped like the table, whose setters write into column
 * memory until append() hands it over. Appender failures come back as Error values, while the
 * chunk setters report nothing. Rows may wait in DuckDB's buffer until flush(), so a constraint
 * failure can first show up there.
 */
#include "platform/duckdb/appender.hpp"

#include <duckdb.h>

#include <utility>
#include <vector>

namespace platform::duckdb {

namespace {
duckdb_appender as_appender(void* h) { return static_cast<duckdb_appender>(h); }
duckdb_data_chunk as_append_chunk(void* h) { return static_cast<duckdb_data_chunk>(h); }

// T must have exactly the column's physical layout: the data pointer is cast and indexed without a
// check, so a wrong width would land at the wrong byte offset. `row` must stay below capacity().
template <typename T>
void put(void* chunk, std::size_t column, std::size_t row, T value) {
  auto* data = static_cast<T*>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(as_append_chunk(chunk), column)));
  data[row] = value;
}
}  // namespace

// The source keeps a null handle, so just one of the two destructors frees the data chunk.
AppendChunk::AppendChunk(AppendChunk&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

AppendChunk::~AppendChunk() {
  if (handle_) {
    auto chunk = as_append_chunk(handle_);
    duckdb_destroy_data_chunk(&chunk);
  }
}

// How many rows one chunk can hold, fixed by the loaded DuckDB build; usable row indexes run from
// 0 to capacity() - 1.
std::size_t AppendChunk::capacity() noexcept { return duckdb_vector_size(); }

void AppendChunk::set_null(std::size_t column, std::size_t row) noexcept {
  duckdb_vector vector = duckdb_data_chunk_get_vector(as_append_chunk(handle_), column);
  // A vector may carry no validity mask while its rows are all valid. The mask has to exist before
  // its pointer is fetched and a bit in it cleared.
  duckdb_vector_ensure_validity_writable(vector);
  duckdb_validity_set_row_invalid(duckdb_vector_get_validity(vector), row);
}
void AppendChunk::set_bool(std::size_t column, std::size_t row, bool value) noexcept {
  put(handle_, column, row, value);
}
void AppendChunk::set_int16(std::size_t column, std::size_t row, std::int16_t value) noexcept {
  put(handle_, column, row, value);
}
void AppendChunk::set_int32(std::size_t column, std::size_t row, std::int32_t value) noexcept {
  put(handle_, column, row, value);
}
void AppendChunk::set_int64(std::size_t column, std::size_t row, std::int64_t value) noexcept {
  put(handle_, column, row, value);
}
void AppendChunk::set_int128(std::size_t column, std::size_t row, Int128 value) noexcept {
  // A hugeint is an unsigned low half and a signed high half. For 2^64 + 5 the halves are 5 and 1;
  // for -1 they are 2^64 - 1 and -1.
  put(handle_, column, row, duckdb_hugeint{static_cast<std::uint64_t>(value), static_cast<std::int64_t>(value >> 64)});
}
void AppendChunk::set_float(std::size_t column, std::size_t row, float value) noexcept {
  put(handle_, column, row, value);
}
void AppendChunk::set_double(std::size_t column, std::size_t row, double value) noexcept {
  put(handle_, column, row, value);
}
void AppendChunk::set_bytes(std::size_t column, std::size_t row, std::string_view value) noexcept {
  // The length is passed explicitly, so zero bytes inside the value are kept, and DuckDB copies
  // the bytes into the vector.
  duckdb_vector_assign_string_element_len(duckdb_data_chunk_get_vector(as_append_chunk(handle_), column), row,
                                          value.data(), value.size());
}

Appender::Appender(Appender&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Appender::~Appender() {
  if (handle_) {
    auto appender = as_appender(handle_);
    // Destroying also flushes what is still buffered, but that outcome is not reported here; call
    // flush() first when it matters.
    duckdb_appender_destroy(&appender);
  }
}

std::expected<void, Error> Appender::check(bool ok) {
  if (ok) return {};
  // DuckDB keeps the reason for a failure on the appender, so it is fetched after a failing call,
  // with a fixed text when there is none.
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
// Closes the row built by the append calls; DuckDB refuses it when values are still missing for
// some columns.
std::expected<void, Error> Appender::end_row() {
  return check(duckdb_appender_end_row(as_appender(handle_)) == DuckDBSuccess);
}
std::expected<AppendChunk, Error> Appender::chunk() {
  const idx_t columns = duckdb_appender_column_count(as_appender(handle_));
  std::vector<duckdb_logical_type> types;
  types.reserve(columns);
  for (idx_t i = 0; i < columns; ++i) types.push_back(duckdb_appender_column_type(as_appender(handle_), i));
  duckdb_data_chunk chunk = duckdb_create_data_chunk(types.data(), columns);
  // The types are owned copies. They are freed before the null check so that both outcomes release
  // them.
  for (auto& type : types) duckdb_destroy_logical_type(&type);
  if (chunk == nullptr) return std::unexpected(Error{"could not create a data chunk"});
  return AppendChunk(chunk);
}

// `rows` counts from row 0 and must not exceed capacity(). The chunk is emptied whether or not
// DuckDB took it, so after a failure the same rows have to be filled in again.
std::expected<void, Error> Appender::append(AppendChunk& chunk, std::size_t rows) {
  auto c = as_append_chunk(chunk.handle_);
  duckdb_data_chunk_set_size(c, rows);
  const bool ok = duckdb_append_data_chunk(as_appender(handle_), c) == DuckDBSuccess;
  // Every row valid and no text held: ready for the next rows.
  duckdb_data_chunk_reset(c);
  // The error text sits on the appender, not on the chunk, so the reset above does not lose it.
  return check(ok);
}

std::expected<void, Error> Appender::flush() {
  return check(duckdb_appender_flush(as_appender(handle_)) == DuckDBSuccess);
}

}  // namespace platform::duckdb
