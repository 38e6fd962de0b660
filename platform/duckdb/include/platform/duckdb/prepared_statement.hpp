#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/arrow/c_data.hpp"
#include "platform/duckdb/cell.hpp"

#include "platform/duckdb/error.hpp"

namespace platform::duckdb {

// One chunk of a result: up to 2048 rows per column, read in place. The
// typed readers must match the column's DuckDB type (BOOLEAN, SMALLINT,
// INTEGER, BIGINT, FLOAT, DOUBLE, VARCHAR, BLOB); not checked.
class DataChunk {
 public:
  DataChunk(DataChunk&& other) noexcept;
  DataChunk& operator=(DataChunk&&) = delete;
  DataChunk(const DataChunk&) = delete;
  DataChunk& operator=(const DataChunk&) = delete;
  ~DataChunk();

  [[nodiscard]] std::size_t size() const noexcept;
  [[nodiscard]] std::size_t column_count() const noexcept;
  [[nodiscard]] bool is_valid(std::size_t column, std::size_t row) const noexcept;
  [[nodiscard]] bool bool_at(std::size_t column, std::size_t row) const noexcept;
  [[nodiscard]] std::int64_t int_at(std::size_t column, std::size_t row, int width) const noexcept;  // 2, 4 or 8 bytes
  // The values of a BIGINT column, row by row (those of null rows are
  // undefined); valid as long as the chunk.
  [[nodiscard]] std::span<const std::int64_t> int64_column(std::size_t column) const noexcept;
  [[nodiscard]] double float_at(std::size_t column, std::size_t row, int width) const noexcept;  // 4 or 8 bytes
  // VARCHAR or BLOB; valid as long as the chunk.
  [[nodiscard]] std::string_view bytes_at(std::size_t column, std::size_t row) const noexcept;
  // The value at (column, row) of any type.
  [[nodiscard]] Cell cell(std::size_t column, std::size_t row) const;

 private:
  friend class ChunkReader;
  explicit DataChunk(void* handle) noexcept : handle_(handle) {}
  void* handle_;  // duckdb_data_chunk
};

// The rows of an executed statement, chunk by chunk, as the query produces them.
class ChunkReader {
 public:
  ChunkReader(ChunkReader&& other) noexcept;
  ChunkReader& operator=(ChunkReader&&) = delete;
  ChunkReader(const ChunkReader&) = delete;
  ChunkReader& operator=(const ChunkReader&) = delete;
  ~ChunkReader();

  // The next chunk; nothing after the last one; an error when the query fails
  // while it runs (an interrupt included).
  [[nodiscard]] std::expected<std::optional<DataChunk>, Error> next();

 private:
  friend class PreparedStatement;
  explicit ChunkReader(void* result) noexcept : result_(result) {}
  void* result_;  // owned duckdb_result*
};

// One batch of an Arrow result: a struct array with one child per column,
// released once with this object.
class ArrowBatch {
 public:
  ArrowBatch() noexcept;
  ArrowBatch(ArrowBatch&& other) noexcept;
  ArrowBatch& operator=(ArrowBatch&&) = delete;
  ArrowBatch(const ArrowBatch&) = delete;
  ArrowBatch& operator=(const ArrowBatch&) = delete;
  ~ArrowBatch();

  [[nodiscard]] const ArrowArray& array() const noexcept { return array_; }
  [[nodiscard]] std::int64_t length() const noexcept { return array_.length; }

 private:
  friend class ArrowReader;
  ArrowArray array_;
};

// The rows of an executed statement as Arrow: the result schema through
// DuckDB's C data interface, then each chunk converted as it is produced.
class ArrowReader {
 public:
  ArrowReader(ArrowReader&& other) noexcept;
  ArrowReader& operator=(ArrowReader&&) = delete;
  ArrowReader(const ArrowReader&) = delete;
  ArrowReader& operator=(const ArrowReader&) = delete;
  ~ArrowReader();

  // The result schema: a struct with one child per column.
  [[nodiscard]] const ArrowSchema& schema() const noexcept { return schema_; }
  // The next batch; nothing after the last one; an error when the query or
  // the conversion fails.
  [[nodiscard]] std::expected<std::optional<ArrowBatch>, Error> next();

 private:
  friend class PreparedStatement;
  ArrowReader() noexcept;
  void* result_ = nullptr;   // owned duckdb_result*
  void* options_ = nullptr;  // duckdb_arrow_options
  ArrowSchema schema_;
};

// A prepared statement without parameters. Must not outlive its connection.
class PreparedStatement {
 public:
  PreparedStatement(PreparedStatement&& other) noexcept;
  PreparedStatement& operator=(PreparedStatement&&) = delete;
  PreparedStatement(const PreparedStatement&) = delete;
  PreparedStatement& operator=(const PreparedStatement&) = delete;
  ~PreparedStatement();

  // Runs the statement; its rows are produced as they are read.
  [[nodiscard]] std::expected<ChunkReader, Error> stream();
  // Runs the statement to its end, its rows held by DuckDB until read: for a
  // query whose last step runs on all of DuckDB's threads only when nothing
  // waits for a reader (the merge of a large ORDER BY).
  [[nodiscard]] std::expected<ChunkReader, Error> run();
  // Runs the statement; its rows are produced as Arrow batches.
  [[nodiscard]] std::expected<ArrowReader, Error> stream_arrow();
  // Runs the statement to its end and discards what it answers (a COPY).
  [[nodiscard]] std::expected<void, Error> execute();
  // The number of parameters ("?", "$1") the statement expects.
  [[nodiscard]] std::size_t parameter_count() const noexcept;
  // The names of the statement's result columns, in order.
  [[nodiscard]] std::vector<std::string> column_names() const;
  // For each result column, whether DuckDB's Arrow conversion does not
  // carry its values exactly: TIME WITH TIME ZONE (the offset is dropped),
  // TIME_NS, BIGNUM and BIT (sent as their internal bytes), INTERVAL
  // (its microseconds become nanoseconds in 64 bits, which wrap beyond about
  // 2.5 million hours), and any type the C API does not name; also a list,
  // array, struct, map or union holding one of those but an interval. (An
  // interval inside one is left as it is: its container would be lost for a
  // wrap only that long an interval shows.)
  [[nodiscard]] std::vector<bool> columns_inexact_in_arrow() const;

 private:
  friend class Connection;
  explicit PreparedStatement(void* handle) noexcept : handle_(handle) {}
  void* handle_;  // duckdb_prepared_statement
};

}  // namespace platform::duckdb
