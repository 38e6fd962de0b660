#include "platform/duckdb/prepared_statement.hpp"

#include <duckdb.h>

#include <cstring>
#include <memory>
#include <utility>

namespace platform::duckdb {

namespace {

duckdb_data_chunk as_chunk(void* h) { return static_cast<duckdb_data_chunk>(h); }

duckdb_vector chunk_vector(void* h, std::size_t column) {
  return duckdb_data_chunk_get_vector(as_chunk(h), static_cast<idx_t>(column));
}

template <class T>
T chunk_value(void* h, std::size_t column, std::size_t row) {
  const auto* data = static_cast<const T*>(duckdb_vector_get_data(chunk_vector(h, column)));
  return data[row];
}

}  // namespace

DataChunk::DataChunk(DataChunk&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

DataChunk::~DataChunk() {
  if (handle_) {
    auto chunk = as_chunk(handle_);
    duckdb_destroy_data_chunk(&chunk);
  }
}

std::size_t DataChunk::size() const noexcept { return duckdb_data_chunk_get_size(as_chunk(handle_)); }

std::size_t DataChunk::column_count() const noexcept { return duckdb_data_chunk_get_column_count(as_chunk(handle_)); }

bool DataChunk::is_valid(std::size_t column, std::size_t row) const noexcept {
  auto* validity = duckdb_vector_get_validity(chunk_vector(handle_, column));
  return validity == nullptr || duckdb_validity_row_is_valid(validity, static_cast<idx_t>(row));
}

bool DataChunk::bool_at(std::size_t column, std::size_t row) const noexcept {
  return chunk_value<bool>(handle_, column, row);
}

std::int64_t DataChunk::int_at(std::size_t column, std::size_t row, int width) const noexcept {
  switch (width) {
    case 2:
      return chunk_value<std::int16_t>(handle_, column, row);
    case 4:
      return chunk_value<std::int32_t>(handle_, column, row);
    default:
      return chunk_value<std::int64_t>(handle_, column, row);
  }
}

double DataChunk::float_at(std::size_t column, std::size_t row, int width) const noexcept {
  if (width == 4) return chunk_value<float>(handle_, column, row);
  return chunk_value<double>(handle_, column, row);
}

std::string_view DataChunk::bytes_at(std::size_t column, std::size_t row) const noexcept {
  auto* strings = static_cast<duckdb_string_t*>(duckdb_vector_get_data(chunk_vector(handle_, column)));
  auto* s = &strings[row];
  return {duckdb_string_t_data(s), duckdb_string_t_length(*s)};
}

ChunkReader::ChunkReader(ChunkReader&& other) noexcept : result_(std::exchange(other.result_, nullptr)) {}

ChunkReader::~ChunkReader() {
  if (result_) {
    auto* result = static_cast<duckdb_result*>(result_);
    duckdb_destroy_result(result);
    delete result;
  }
}

std::expected<std::optional<DataChunk>, Error> ChunkReader::next() {
  auto* result = static_cast<duckdb_result*>(result_);
  duckdb_data_chunk chunk = duckdb_fetch_chunk(*result);
  if (chunk != nullptr) return std::optional<DataChunk>(DataChunk(chunk));
  // No chunk: either the end or a failure while the query ran.
  if (const char* message = duckdb_result_error(result); message != nullptr && *message != '\0') {
    return std::unexpected(Error{message});
  }
  return std::optional<DataChunk>();
}

PreparedStatement::PreparedStatement(PreparedStatement&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

PreparedStatement::~PreparedStatement() {
  if (handle_) {
    auto statement = static_cast<duckdb_prepared_statement>(handle_);
    duckdb_destroy_prepare(&statement);
  }
}

std::expected<ChunkReader, Error> PreparedStatement::stream() {
  auto result = std::make_unique<duckdb_result>();
  std::memset(result.get(), 0, sizeof(duckdb_result));
  if (duckdb_execute_prepared_streaming(static_cast<duckdb_prepared_statement>(handle_), result.get()) == DuckDBError) {
    const char* message = duckdb_result_error(result.get());
    Error e{message ? message : "the statement failed"};
    duckdb_destroy_result(result.get());
    return std::unexpected(std::move(e));
  }
  return ChunkReader(result.release());
}

std::expected<void, Error> PreparedStatement::execute() {
  duckdb_result result;
  std::memset(&result, 0, sizeof(duckdb_result));
  std::expected<void, Error> outcome;
  if (duckdb_execute_prepared(static_cast<duckdb_prepared_statement>(handle_), &result) == DuckDBError) {
    const char* message = duckdb_result_error(&result);
    outcome = std::unexpected(Error{message ? message : "the statement failed"});
  }
  duckdb_destroy_result(&result);
  return outcome;
}

}  // namespace platform::duckdb
