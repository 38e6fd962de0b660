/*
 * Runs prepared DuckDB statements and turns their results into C++ values or Arrow batches. A
 * PreparedStatement can stream or fully compute rows for a ChunkReader, export them through an
 * ArrowReader, or run for its effect alone; both readers give one batch per next() until an empty
 * optional marks the end. A DataChunk has typed getters, which leave the column type to the
 * caller, and cell(), which looks at the logical type and walks nested values by recursion. Views
 * taken from a chunk must not outlive it.
 */
#include "platform/duckdb/prepared_statement.hpp"

#include <duckdb.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

namespace platform::duckdb {

namespace {

duckdb_data_chunk as_chunk(void* h) { return static_cast<duckdb_data_chunk>(h); }

duckdb_vector chunk_vector(void* h, std::size_t column) {
  return duckdb_data_chunk_get_vector(as_chunk(h), static_cast<idx_t>(column));
}

// T has to match the column's physical type, since the vector's memory is cast and indexed as it
// is.
template <class T>
T chunk_value(void* h, std::size_t column, std::size_t row) {
  const auto* data = static_cast<const T*>(duckdb_vector_get_data(chunk_vector(h, column)));
  return data[row];
}

// __extension__ keeps the compiler from warning about the non-standard 128-bit types in pedantic
// mode.
__extension__ typedef __int128 i128;
__extension__ typedef unsigned __int128 u128;

// A logical type, destroyed with its scope.
struct TypeHandle {
  duckdb_logical_type type;
  explicit TypeHandle(duckdb_logical_type t) : type(t) {}
  ~TypeHandle() { duckdb_destroy_logical_type(&type); }
  // A copy would destroy the same logical type twice.
  TypeHandle(const TypeHandle&) = delete;
  TypeHandle& operator=(const TypeHandle&) = delete;
};

// For text that DuckDB allocated and the caller must free: it is copied, then released. A null
// pointer gives an empty string.
std::string owned_text(char* text) {
  std::string out = text ? text : "";
  if (text) duckdb_free(text);
  return out;
}

// Decimal digits of a 128-bit magnitude.
std::string digits_of(u128 value) {
  // The loop below does not run for zero and would leave an empty string.
  if (value == 0) return "0";
  std::string out;
  // The lowest digit comes out first, so 120 is collected as "021" and turned round on return.
  while (value > 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return {out.rbegin(), out.rend()};
}

i128 signed_of(duckdb_hugeint h) {
  // The halves are joined as unsigned numbers and the sign is read from the finished 128 bits:
  // upper = -1 with lower = 2^64 - 1 gives all bits set, which is -1.
  return static_cast<i128>((static_cast<u128>(static_cast<std::uint64_t>(h.upper)) << 64) | h.lower);
}

// The kind follows the value, not the column's width: what fits 64 bits becomes int64, the rest
// becomes decimal text. One HUGEINT column can therefore give cells of both kinds.
Cell from_signed(i128 v) {
  Cell c;
  if (v >= INT64_MIN && v <= INT64_MAX) {
    c.kind = Cell::Kind::int64;
    c.int64 = static_cast<std::int64_t>(v);
  } else {
    c.kind = Cell::Kind::big;
    // Negating the smallest 128-bit value directly would overflow, so one is added before negating
    // and again after, as unsigned. For -5 that is -4, then 4, then 5.
    c.text = v < 0 ? "-" + digits_of(static_cast<u128>(-(v + 1)) + 1) : digits_of(static_cast<u128>(v));
  }
  return c;
}

// `v` is the number without its decimal point and `scale` the count of digits after it: -12345
// with scale 2 gives "-123.45".
std::string decimal_text(i128 v, std::uint8_t scale) {
  const bool negative = v < 0;
  std::string digits = digits_of(negative ? static_cast<u128>(-(v + 1)) + 1 : static_cast<u128>(v));
  if (scale > 0) {
    // Zeros are added in front until one digit is left before the point. For 5 with scale 3, three
    // zeros make "0005", and the point goes in at index 1: "0.005".
    if (digits.size() <= scale) digits.insert(0, scale - digits.size() + 1, '0');
    digits.insert(digits.size() - scale, ".");
  }
  return negative ? "-" + digits : digits;
}

Cell read_cell(duckdb_vector vector, duckdb_logical_type type, idx_t row);

template <class T>
T at(duckdb_vector vector, idx_t row) {
  return static_cast<const T*>(duckdb_vector_get_data(vector))[row];
}

// The count stays in the column's own unit, so nothing is rounded here; int64 means nothing
// without `unit` beside it.
Cell time_cell(Cell::Kind kind, Cell::Unit unit, std::int64_t count) {
  Cell c;
  c.kind = kind;
  c.unit = unit;
  c.int64 = count;
  return c;
}

Cell text_cell(Cell::Kind kind, std::string text) {
  Cell c;
  c.kind = kind;
  c.text = std::move(text);
  return c;
}

// Reads one value of whatever type, calling itself for the parts of nested types. `type` must be
// the logical type of `vector`, and `row` an index into that vector, which for list items is not
// the row of the chunk.
Cell read_cell(duckdb_vector vector, duckdb_logical_type type, idx_t row) {
  auto* validity = duckdb_vector_get_validity(vector);
  // A missing mask means that the rows are all valid. A null gives a default Cell, also for a null
  // inside a list or struct, because those parts come through here too.
  if (validity != nullptr && !duckdb_validity_row_is_valid(validity, row)) return Cell{};
  Cell c;
  switch (duckdb_get_type_id(type)) {
    case DUCKDB_TYPE_BOOLEAN:
      c.kind = Cell::Kind::boolean;
      c.boolean = at<bool>(vector, row);
      return c;
    case DUCKDB_TYPE_TINYINT:
      return from_signed(at<std::int8_t>(vector, row));
    case DUCKDB_TYPE_SMALLINT:
      return from_signed(at<std::int16_t>(vector, row));
    case DUCKDB_TYPE_INTEGER:
      return from_signed(at<std::int32_t>(vector, row));
    case DUCKDB_TYPE_BIGINT:
      return from_signed(at<std::int64_t>(vector, row));
    // A date is a count of days since 1970-01-01 and comes out as a plain integer: 1970-01-02
    // gives 1.
    case DUCKDB_TYPE_DATE:
      return from_signed(at<std::int32_t>(vector, row));
    // Unsigned types get a kind of their own, because a UBIGINT can be larger than the largest
    // int64.
    case DUCKDB_TYPE_UTINYINT:
    case DUCKDB_TYPE_USMALLINT:
    case DUCKDB_TYPE_UINTEGER:
    case DUCKDB_TYPE_UBIGINT: {
      const auto id = duckdb_get_type_id(type);
      c.kind = Cell::Kind::uint64;
      c.uint64 = id == DUCKDB_TYPE_UTINYINT    ? at<std::uint8_t>(vector, row)
                 : id == DUCKDB_TYPE_USMALLINT ? at<std::uint16_t>(vector, row)
                 : id == DUCKDB_TYPE_UINTEGER  ? at<std::uint32_t>(vector, row)
                                               : at<std::uint64_t>(vector, row);
      return c;
    }
    case DUCKDB_TYPE_HUGEINT:
      return from_signed(signed_of(at<duckdb_hugeint>(vector, row)));
    case DUCKDB_TYPE_UHUGEINT: {
      const auto u = at<duckdb_uhugeint>(vector, row);
      // Up to 2^64 - 1 the value is a plain uint64. From 2^64 on, where upper is 1 and lower is 0,
      // it becomes text.
      if (u.upper == 0) {
        c.kind = Cell::Kind::uint64;
        c.uint64 = u.lower;
        return c;
      }
      return text_cell(Cell::Kind::big, digits_of((static_cast<u128>(u.upper) << 64) | u.lower));
    }
    case DUCKDB_TYPE_FLOAT:
      c.kind = Cell::Kind::real;
      c.real = at<float>(vector, row);
      return c;
    case DUCKDB_TYPE_DOUBLE:
      c.kind = Cell::Kind::real;
      c.real = at<double>(vector, row);
      return c;
    case DUCKDB_TYPE_DECIMAL: {
      const auto scale = duckdb_decimal_scale(type);
      i128 v = 0;
      // DuckDB stores a decimal as an integer whose size depends on the declared width, so the
      // read must follow the internal type. A DECIMAL(9,2) of 123.45 is the int32 12345, and
      // decimal_text puts the point back.
      switch (duckdb_decimal_internal_type(type)) {
        case DUCKDB_TYPE_SMALLINT:
          v = at<std::int16_t>(vector, row);
          break;
        case DUCKDB_TYPE_INTEGER:
          v = at<std::int32_t>(vector, row);
          break;
        case DUCKDB_TYPE_BIGINT:
          v = at<std::int64_t>(vector, row);
          break;
        default:
          v = signed_of(at<duckdb_hugeint>(vector, row));
      }
      return text_cell(Cell::Kind::decimal, decimal_text(v, scale));
    }
    case DUCKDB_TYPE_TIMESTAMP_S:
      return time_cell(Cell::Kind::timestamp, Cell::Unit::second, at<std::int64_t>(vector, row));
    case DUCKDB_TYPE_TIMESTAMP_MS:
      return time_cell(Cell::Kind::timestamp, Cell::Unit::millisecond, at<std::int64_t>(vector, row));
    // Both are microseconds since 1970, with UTC as the reference for the second. The cell does
    // not say which of the two types it came from, and no session time zone is applied.
    case DUCKDB_TYPE_TIMESTAMP:
    case DUCKDB_TYPE_TIMESTAMP_TZ:
      return time_cell(Cell::Kind::timestamp, Cell::Unit::microsecond, at<std::int64_t>(vector, row));
    case DUCKDB_TYPE_TIMESTAMP_NS:
      return time_cell(Cell::Kind::timestamp, Cell::Unit::nanosecond, at<std::int64_t>(vector, row));
    case DUCKDB_TYPE_TIME:
      return time_cell(Cell::Kind::time, Cell::Unit::microsecond, at<std::int64_t>(vector, row));
    case DUCKDB_TYPE_TIME_NS:
      return time_cell(Cell::Kind::time, Cell::Unit::nanosecond, at<std::int64_t>(vector, row));
    case DUCKDB_TYPE_TIME_TZ: {
      // Microseconds since midnight in the upper 40 bits; the offset below.
      const auto packed = at<std::uint64_t>(vector, row);
      // The shift drops the low 24 bits, so the cell carries the time of day without its offset.
      return time_cell(Cell::Kind::time, Cell::Unit::microsecond, static_cast<std::int64_t>(packed >> 24));
    }
    case DUCKDB_TYPE_INTERVAL: {
      // The three parts stay apart because a month has no fixed number of days. One month, two
      // days and three microseconds give "1 months 2 days 3000 ns".
      const auto i = at<duckdb_interval>(vector, row);
      return text_cell(Cell::Kind::interval, std::to_string(i.months) + " months " + std::to_string(i.days) + " days " +
                                                 std::to_string(i.micros * 1000) + " ns");
    }
    case DUCKDB_TYPE_VARCHAR:
    case DUCKDB_TYPE_BLOB:
    case DUCKDB_TYPE_BIT: {
      // The element is addressed in place, not copied: a short string keeps its bytes inside the
      // duckdb_string_t itself, so a pointer taken from a temporary copy would dangle.
      auto* s = &static_cast<duckdb_string_t*>(duckdb_vector_get_data(vector))[row];
      // Built from a pointer and a length, so zero bytes inside a blob survive.
      std::string bytes(duckdb_string_t_data(s), duckdb_string_t_length(*s));
      return text_cell(duckdb_get_type_id(type) == DUCKDB_TYPE_BLOB ? Cell::Kind::blob : Cell::Kind::text,
                       std::move(bytes));
    }
    case DUCKDB_TYPE_UUID: {
      // Stored as a hugeint with the top bit flipped, so that it sorts.
      const auto h = at<duckdb_hugeint>(vector, row);
      // Flipping the same bit again restores the real upper half.
      const std::uint64_t upper = static_cast<std::uint64_t>(h.upper) ^ (std::uint64_t{1} << 63);
      // 32 hex digits, 4 hyphens and the terminating zero.
      char buffer[37];
      // The upper half gives the first three groups (32, 16 and 16 bits), the lower half the last
      // two (16 and 48 bits).
      std::snprintf(buffer, sizeof buffer, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(upper >> 32),
                    static_cast<unsigned>((upper >> 16) & 0xffff), static_cast<unsigned>(upper & 0xffff),
                    static_cast<unsigned>(h.lower >> 48), static_cast<unsigned long long>(h.lower & 0xffffffffffffULL));
      return text_cell(Cell::Kind::text, buffer);
    }
    case DUCKDB_TYPE_ENUM: {
      idx_t index = 0;
      // A row holds an index into the enum's dictionary, and the size of that index depends on how
      // many values the enum has. Reading the wrong width would pick up bytes of neighbouring
      // rows.
      switch (duckdb_enum_internal_type(type)) {
        case DUCKDB_TYPE_UTINYINT:
          index = at<std::uint8_t>(vector, row);
          break;
        case DUCKDB_TYPE_USMALLINT:
          index = at<std::uint16_t>(vector, row);
          break;
        default:
          index = at<std::uint32_t>(vector, row);
      }
      return text_cell(Cell::Kind::text, owned_text(duckdb_enum_dictionary_value(type, index)));
    }
    case DUCKDB_TYPE_LIST: {
      // The items of all rows lie one after another in a single child vector, and the entry says
      // where this row's part begins. With [1,2] in row 0 and [3] in row 1, row 1 has offset 2 and
      // length 1.
      const auto entry = at<duckdb_list_entry>(vector, row);
      TypeHandle child_type(duckdb_list_type_child_type(type));
      auto child = duckdb_list_vector_get_child(vector);
      c.kind = Cell::Kind::list;
      for (idx_t i = 0; i < entry.length; ++i) c.items.push_back(read_cell(child, child_type.type, entry.offset + i));
      return c;
    }
    case DUCKDB_TYPE_ARRAY: {
      const idx_t size = duckdb_array_type_array_size(type);
      TypeHandle child_type(duckdb_array_type_child_type(type));
      auto child = duckdb_array_vector_get_child(vector);
      c.kind = Cell::Kind::list;
      // Arrays have a fixed size and need no entries: with size 3, row 2 owns the child rows 6 to
      // 8.
      for (idx_t i = 0; i < size; ++i) c.items.push_back(read_cell(child, child_type.type, row * size + i));
      return c;
    }
    case DUCKDB_TYPE_STRUCT: {
      c.kind = Cell::Kind::structure;
      const idx_t count = duckdb_struct_type_child_count(type);
      // Struct children are vectors parallel to the parent, so the same `row` is used in each; the
      // fields keep their declared order.
      for (idx_t i = 0; i < count; ++i) {
        TypeHandle child_type(duckdb_struct_type_child_type(type, i));
        c.fields.emplace_back(owned_text(duckdb_struct_type_child_name(type, i)),
                              read_cell(duckdb_struct_vector_get_child(vector, i), child_type.type, row));
      }
      return c;
    }
    case DUCKDB_TYPE_MAP: {
      // A list of (key, value) structs.
      const auto entry = at<duckdb_list_entry>(vector, row);
      auto pairs = duckdb_list_vector_get_child(vector);
      TypeHandle key_type(duckdb_map_type_key_type(type));
      TypeHandle value_type(duckdb_map_type_value_type(type));
      auto keys = duckdb_struct_vector_get_child(pairs, 0);
      auto values = duckdb_struct_vector_get_child(pairs, 1);
      c.kind = Cell::Kind::map;
      // Keys and values are parallel vectors under one list entry, so the same index into both
      // gives a pair.
      for (idx_t i = 0; i < entry.length; ++i) {
        c.entries.emplace_back(read_cell(keys, key_type.type, entry.offset + i),
                               read_cell(values, value_type.type, entry.offset + i));
      }
      return c;
    }
    case DUCKDB_TYPE_UNION: {
      // A struct whose first child is the tag, then one child per member.
      const auto tag = at<std::uint8_t>(duckdb_struct_vector_get_child(vector, 0), row);
      TypeHandle member_type(duckdb_union_type_member_type(type, tag));
      // Child 0 is the tag, so the member with tag 0 sits in child 1. The member's own cell is
      // returned, and the union leaves no trace in it.
      return read_cell(duckdb_struct_vector_get_child(vector, static_cast<idx_t>(tag) + 1), member_type.type, row);
    }
    default:
      return text_cell(Cell::Kind::text, "");
  }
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

// The typed getters below do not look at validity, and the slot of a null row holds no meaningful
// value, so ask here first when a column can hold nulls.
bool DataChunk::is_valid(std::size_t column, std::size_t row) const noexcept {
  auto* validity = duckdb_vector_get_validity(chunk_vector(handle_, column));
  return validity == nullptr || duckdb_validity_row_is_valid(validity, static_cast<idx_t>(row));
}

bool DataChunk::bool_at(std::size_t column, std::size_t row) const noexcept {
  return chunk_value<bool>(handle_, column, row);
}

// `width` is the column's size in bytes. Values other than 2 and 4 read eight bytes, so it has to
// match the real column.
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

// A view of the chunk's own memory, without a copy. The column must hold 64-bit integers, and the
// slots of null rows are part of the span.
std::span<const std::int64_t> DataChunk::int64_column(std::size_t column) const noexcept {
  const auto* data = static_cast<const std::int64_t*>(duckdb_vector_get_data(chunk_vector(handle_, column)));
  return {data, size()};
}

double DataChunk::float_at(std::size_t column, std::size_t row, int width) const noexcept {
  // Width 4 reads a FLOAT and widens it; other widths read a DOUBLE.
  if (width == 4) return chunk_value<float>(handle_, column, row);
  return chunk_value<double>(handle_, column, row);
}

// The view points into the chunk, for short strings into the vector's element itself, so copy the
// bytes to keep them beyond the chunk's life.
std::string_view DataChunk::bytes_at(std::size_t column, std::size_t row) const noexcept {
  auto* strings = static_cast<duckdb_string_t*>(duckdb_vector_get_data(chunk_vector(handle_, column)));
  auto* s = &strings[row];
  return {duckdb_string_t_data(s), duckdb_string_t_length(*s)};
}

Cell DataChunk::cell(std::size_t column, std::size_t row) const {
  auto vector = chunk_vector(handle_, column);
  // Asking for the column type creates a new object on each call, which makes cell() dearer than
  // the typed getters.
  TypeHandle type(duckdb_vector_get_column_type(vector));
  return read_cell(vector, type.type, static_cast<idx_t>(row));
}

ChunkReader::ChunkReader(ChunkReader&& other) noexcept : result_(std::exchange(other.result_, nullptr)) {}

ChunkReader::~ChunkReader() {
  if (result_) {
    auto* result = static_cast<duckdb_result*>(result_);
    duckdb_destroy_result(result);
    // duckdb_destroy_result frees what the struct refers to, while the struct itself came from new
    // and needs its own delete.
    delete result;
  }
}

// With a streamed result the fetch itself runs more of the query, so an error can turn up here
// after earlier chunks arrived well.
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

// Rows are computed as the reader fetches them, which avoids holding the whole result. Until the
// reader is done, another query on the same connection would end the stream.
std::expected<ChunkReader, Error> PreparedStatement::stream() {
  auto result = std::make_unique<duckdb_result>();
  std::memset(result.get(), 0, sizeof(duckdb_result));
  if (duckdb_execute_prepared_streaming(static_cast<duckdb_prepared_statement>(handle_), result.get()) == DuckDBError) {
    const char* message = duckdb_result_error(result.get());
    Error e{message ? message : "the statement failed"};
    duckdb_destroy_result(result.get());
    return std::unexpected(std::move(e));
  }
  // The reader takes over the struct; before this point the unique_ptr frees it on failure.
  return ChunkReader(result.release());
}

// Computes the whole result before returning, so failures of the query come back here and not in
// next(), at the price of holding all its rows.
std::expected<ChunkReader, Error> PreparedStatement::run() {
  auto result = std::make_unique<duckdb_result>();
  std::memset(result.get(), 0, sizeof(duckdb_result));
  if (duckdb_execute_prepared(static_cast<duckdb_prepared_statement>(handle_), result.get()) == DuckDBError) {
    const char* message = duckdb_result_error(result.get());
    Error e{message ? message : "the statement failed"};
    duckdb_destroy_result(result.get());
    return std::unexpected(std::move(e));
  }
  return ChunkReader(result.release());
}

// A zeroed array has a null release callback, which in the Arrow C interface means there is
// nothing to free.
ArrowBatch::ArrowBatch() noexcept : array_{} {}

// An Arrow array moves by copying the struct and clearing the source's release callback; without
// that, both destructors would release the same buffers.
ArrowBatch::ArrowBatch(ArrowBatch&& other) noexcept : array_(other.array_) { other.array_.release = nullptr; }

ArrowBatch::~ArrowBatch() {
  if (array_.release != nullptr) array_.release(&array_);
}

ArrowReader::ArrowReader() noexcept : schema_{} {}

ArrowReader::ArrowReader(ArrowReader&& other) noexcept
    : result_(std::exchange(other.result_, nullptr)),
      options_(std::exchange(other.options_, nullptr)),
      schema_(other.schema_) {
  other.schema_.release = nullptr;
}

// Parts not yet set are null and are skipped, so this also frees a reader that stream_arrow gave
// up on halfway.
ArrowReader::~ArrowReader() {
  if (schema_.release != nullptr) schema_.release(&schema_);
  if (options_ != nullptr) {
    auto options = static_cast<duckdb_arrow_options>(options_);
    duckdb_destroy_arrow_options(&options);
  }
  if (result_ != nullptr) {
    auto* result = static_cast<duckdb_result*>(result_);
    duckdb_destroy_result(result);
    delete result;
  }
}

namespace {
// The text of a DuckDB error data, which is destroyed here; nothing when it holds no error.
std::optional<Error> take_error(duckdb_error_data error) {
  if (error == nullptr) return std::nullopt;
  std::optional<Error> out;
  if (duckdb_error_data_has_error(error)) {
    const char* message = duckdb_error_data_message(error);
    out = Error{message ? message : "the Arrow conversion failed"};
  }
  duckdb_destroy_error_data(&error);
  return out;
}
}  // namespace

std::expected<std::optional<ArrowBatch>, Error> ArrowReader::next() {
  auto* result = static_cast<duckdb_result*>(result_);
  duckdb_data_chunk chunk = duckdb_fetch_chunk(*result);
  if (chunk == nullptr) {
    if (const char* message = duckdb_result_error(result); message != nullptr && *message != '\0') {
      return std::unexpected(Error{message});
    }
    return std::optional<ArrowBatch>();
  }
  // If the conversion fails, the batch's destructor releases what was filled in.
  ArrowBatch batch;
  auto error =
      take_error(duckdb_data_chunk_to_arrow(static_cast<duckdb_arrow_options>(options_), chunk, &batch.array_));
  // The Arrow array does not depend on the chunk any more, so the chunk goes whether or not the
  // conversion worked.
  duckdb_destroy_data_chunk(&chunk);
  if (error) return std::unexpected(std::move(*error));
  return std::optional<ArrowBatch>(std::move(batch));
}

std::expected<ArrowReader, Error> PreparedStatement::stream_arrow() {
  ArrowReader reader;
  auto* result = new duckdb_result;
  std::memset(result, 0, sizeof(duckdb_result));
  // The reader owns the result from here on, so the returns below need no cleanup of their own.
  // The failure message is copied into the Error before the reader is destroyed.
  reader.result_ = result;
  if (duckdb_execute_prepared_streaming(static_cast<duckdb_prepared_statement>(handle_), result) == DuckDBError) {
    const char* message = duckdb_result_error(result);
    return std::unexpected(Error{message ? message : "the statement failed"});
  }
  // The options come from the executed result, so this must follow the execution. The schema here
  // and the batches in ArrowReader::next() use the same ones and therefore agree.
  reader.options_ = duckdb_result_get_arrow_options(result);
  const idx_t count = duckdb_column_count(result);
  std::vector<duckdb_logical_type> types;
  std::vector<const char*> names;
  // The logical types are owned copies that must be destroyed, while the names belong to the
  // result and must not be freed.
  for (idx_t i = 0; i < count; ++i) {
    types.push_back(duckdb_column_logical_type(result, i));
    names.push_back(duckdb_column_name(result, i));
  }
  auto error = take_error(duckdb_to_arrow_schema(static_cast<duckdb_arrow_options>(reader.options_), types.data(),
                                                 names.data(), count, &reader.schema_));
  // Released before the error check, so that both outcomes free them.
  for (auto& type : types) duckdb_destroy_logical_type(&type);
  if (error) return std::unexpected(std::move(*error));
  // The schema travels with the reader and is complete before the first batch is fetched.
  return reader;
}

// For statements whose rows are not wanted: the result is destroyed here, after a failure too,
// once its message has been copied.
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

std::size_t PreparedStatement::parameter_count() const noexcept {
  return duckdb_nparams(static_cast<duckdb_prepared_statement>(handle_));
}

// The names come from the prepared statement, so they are known without running it. DuckDB
// allocates each one for the caller despite the const, and the cast lets owned_text free it.
std::vector<std::string> PreparedStatement::column_names() const {
  auto statement = static_cast<duckdb_prepared_statement>(handle_);
  std::vector<std::string> names;
  const idx_t count = duckdb_prepared_statement_column_count(statement);
  for (idx_t i = 0; i < count; ++i)
    names.push_back(owned_text(const_cast<char*>(duckdb_prepared_statement_column_name(statement, i))));
  return names;
}

namespace {

// Whether `type` is, or holds, a value whose Arrow form is not exact; an
// interval counts only at the top.
bool inexact_in_arrow(duckdb_logical_type type, bool top) {
  switch (duckdb_get_type_id(type)) {
    case DUCKDB_TYPE_TIME_TZ:
    case DUCKDB_TYPE_TIME_NS:
    case DUCKDB_TYPE_BIGNUM:
    case DUCKDB_TYPE_BIT:
    // A type the C API does not name (TIME_NS in DuckDB 1.4): nothing says
    // its Arrow form is exact.
    case DUCKDB_TYPE_INVALID:
      return true;
    case DUCKDB_TYPE_INTERVAL:
      // `top` is true for a column itself and false for the parts inside it: an INTERVAL column
      // counts as inexact, a list of intervals does not, but a list of TIME_TZ still does.
      return top;
    case DUCKDB_TYPE_LIST: {
      TypeHandle child(duckdb_list_type_child_type(type));
      return inexact_in_arrow(child.type, false);
    }
    case DUCKDB_TYPE_ARRAY: {
      TypeHandle child(duckdb_array_type_child_type(type));
      return inexact_in_arrow(child.type, false);
    }
    case DUCKDB_TYPE_MAP: {
      TypeHandle key(duckdb_map_type_key_type(type));
      TypeHandle value(duckdb_map_type_value_type(type));
      return inexact_in_arrow(key.type, false) || inexact_in_arrow(value.type, false);
    }
    case DUCKDB_TYPE_STRUCT:
      // One inexact field is enough, and the TypeHandle frees the field's type on the early return
      // as well.
      for (idx_t i = 0; i < duckdb_struct_type_child_count(type); ++i) {
        TypeHandle child(duckdb_struct_type_child_type(type, i));
        if (inexact_in_arrow(child.type, false)) return true;
      }
      return false;
    case DUCKDB_TYPE_UNION:
      // Members are counted from 0 without the tag, unlike the vectors in read_cell, where the tag
      // takes child 0.
      for (idx_t i = 0; i < duckdb_union_type_member_count(type); ++i) {
        TypeHandle member(duckdb_union_type_member_type(type, i));
        if (inexact_in_arrow(member.type, false)) return true;
      }
      return false;
    // Types without a case above count as exact, so a type that loses something in Arrow has to be
    // added to the list at the top.
    default:
      return false;
  }
}

}  // namespace

// Entry i belongs to the name at the same index in column_names(). The statement need not run
// first, so a caller can choose between stream_arrow() and reading cells beforehand.
std::vector<bool> PreparedStatement::columns_inexact_in_arrow() const {
  auto statement = static_cast<duckdb_prepared_statement>(handle_);
  std::vector<bool> inexact;
  const idx_t count = duckdb_prepared_statement_column_count(statement);
  for (idx_t i = 0; i < count; ++i) {
    TypeHandle type(duckdb_prepared_statement_column_logical_type(statement, i));
    inexact.push_back(inexact_in_arrow(type.type, true));
  }
  return inexact;
}

}  // namespace platform::duckdb
