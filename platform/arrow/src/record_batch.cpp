/*
 * Builds, slices, compares and joins record batches, which are columns of equal length under a
 * shared schema. Joining checks the batches against the schema, copies each column's pieces into
 * one new array, and passes the result through the same checked construction that callers use.
 * Slicing hands the clamped range on to each column.
 */
#include "platform/arrow/record_batch.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "bits.hpp"
#include "platform/arrow/array_builder.hpp"

namespace platform::arrow {

// Checks everything before building the batch, so a failure yields an error and no partial batch.
// The row count is given separately because a batch without columns has no array to take it from.
std::expected<RecordBatch, Error> RecordBatch::make(SchemaPtr schema, std::vector<Array> columns,
                                                    std::int64_t num_rows) {
  if (!schema) return std::unexpected(Error{"a record batch needs a schema"});
  if (num_rows < 0) return std::unexpected(Error{"a record batch cannot have a negative row count"});
  if (columns.size() != schema->fields.size()) {
    return std::unexpected(Error{fmt::format("number of columns({}) must match number of fields({}) in schema",
                                             columns.size(), schema->fields.size())});
  }
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const auto& field = schema->fields[i];
    if (columns[i].type() != field.type) {
      return std::unexpected(
          Error{fmt::format("column types must match schema types, expected {} but found {} at "
                            "column index {}",
                            field.type.name(), columns[i].type().name(), i)});
    }
    if (columns[i].length() != num_rows) {
      return std::unexpected(
          Error{fmt::format("all columns in a record batch must have the specified row count ({}), column {} has {}",
                            num_rows, i, columns[i].length())});
    }
    // A nullable field may hold nulls or none; only nulls under a non-nullable field are an error.
    if (!field.nullable && columns[i].null_count() > 0) {
      return std::unexpected(
          Error{fmt::format("column '{}' is declared as non-nullable but contains null values", field.name)});
    }
  }
  RecordBatch batch;
  batch.schema_ = std::move(schema);
  batch.columns_ = std::move(columns);
  batch.num_rows_ = num_rows;
  return batch;
}

RecordBatch RecordBatch::empty(SchemaPtr schema) {
  RecordBatch batch;
  for (const auto& field : schema->fields) batch.columns_.push_back(ArrayBuilder(field.type, 0, 0).finish());
  // Moved only after the loop, which still reads the fields through the pointer.
  batch.schema_ = std::move(schema);
  return batch;
}

// Out-of-range arguments are clamped, not refused. With 10 rows, slice(8, 5) gives rows 8 and 9,
// and slice(-3, 4) gives rows 0 to 3, because the length is not shortened by the part before the
// start.
RecordBatch RecordBatch::slice(std::int64_t offset, std::int64_t length) const {
  offset = std::clamp<std::int64_t>(offset, 0, num_rows_);
  // Uses the offset already clamped, which keeps the upper bound from falling below zero.
  length = std::clamp<std::int64_t>(length, 0, num_rows_ - offset);
  RecordBatch out;
  out.schema_ = schema_;
  out.num_rows_ = length;
  out.columns_.reserve(columns_.size());
  for (const auto& column : columns_) out.columns_.push_back(column.slice(offset, length));
  return out;
}

std::size_t RecordBatch::memory_size() const noexcept {
  std::size_t size = 0;
  for (const auto& column : columns_) size += column.memory_size();
  return size;
}

bool RecordBatch::equals(const RecordBatch& other) const noexcept {
  if (num_rows_ != other.num_rows_ || columns_.size() != other.columns_.size()) return false;
  // Two batches without a schema can be equal, one with and one without cannot. After this test
  // the other pointer is known to be set whenever ours is.
  if ((schema_ == nullptr) != (other.schema_ == nullptr)) return false;
  if (schema_ && !(*schema_ == *other.schema_)) return false;
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (!columns_[i].equals(other.columns_[i])) return false;
  }
  return true;
}

namespace {

// Joins one column of all batches in two passes: the first adds up rows and string bytes and looks
// for nulls, the second copies into buffers sized from those totals. Answers nothing when the
// bytes would not fit 32-bit offsets. The caller must have checked the column's type in every
// batch, since the buffers are read according to `type`.
std::optional<Array> concatenate_column(DataType type, std::span<const RecordBatch> batches, std::size_t index) {
  auto data = std::make_shared<ArrayData>();
  data->type = type;
  std::int64_t rows = 0;
  bool any_null = false;
  std::size_t byte_total = 0;
  for (const auto& batch : batches) {
    const auto& column = batch.column(index);
    rows += column.length();
    any_null = any_null || column.null_count() > 0;
    if (type.is_variable_width() && column.length() > 0) {
      const auto& offsets = column.data().offsets;
      const auto first = static_cast<std::size_t>(column.offset());
      // Counts only the bytes the slice covers: with offset 2 and length 3 that is offsets[5] -
      // offsets[2].
      byte_total +=
          static_cast<std::size_t>(offsets[first + static_cast<std::size_t>(column.length())] - offsets[first]);
    }
  }
  // This is the largest signed 32-bit value; staying within it lets the second pass narrow byte
  // counts to 32 bits.
  if (byte_total > 0x7fffffffu) return std::nullopt;
  data->length = rows;
  // Starts with every row null; the copy sets a bit for each valid row. Without nulls the bitmap
  // stays empty.
  if (any_null) data->validity.assign(static_cast<std::size_t>(detail::bytes_for_bits(rows)), 0);
  const auto width = static_cast<std::size_t>(type.fixed_width());
  if (type.is_variable_width()) {
    data->offsets.reserve(static_cast<std::size_t>(rows) + 1);
    data->offsets.push_back(0);
    data->bytes.reserve(byte_total);
  } else if (type.id() == TypeId::Boolean) {
    data->values.assign(static_cast<std::size_t>(detail::bytes_for_bits(rows)), 0);
  } else {
    data->values.reserve(static_cast<std::size_t>(rows) * width);
  }
  // The output row at which the current batch begins.
  std::int64_t at = 0;
  for (const auto& batch : batches) {
    const auto& column = batch.column(index);
    const auto& src = column.data();
    const auto n = column.length();
    if (any_null) {
      for (std::int64_t i = 0; i < n; ++i) {
        // Goes bit by bit because a batch may begin in the middle of an output byte: output row 11
        // is bit 3 of byte 1.
        if (!column.is_null(i))
          data->validity[static_cast<std::size_t>((at + i) >> 3)] |= static_cast<std::uint8_t>(1u << ((at + i) & 7));
      }
    }
    if (type.is_variable_width()) {
      const auto first = static_cast<std::size_t>(column.offset());
      const auto base = src.offsets[first];
      // Moves source offsets to where the bytes land. With 10 bytes already written and a base of
      // 4 the shift is 6, so source offsets 4, 7, 9 append 13 and 15. The first is left out
      // because the previous end, 10, already stands there.
      const auto shift = static_cast<std::int32_t>(data->bytes.size()) - base;
      for (std::int64_t i = 1; i <= n; ++i)
        data->offsets.push_back(src.offsets[first + static_cast<std::size_t>(i)] + shift);
      data->bytes.insert(data->bytes.end(), src.bytes.begin() + base,
                         src.bytes.begin() + src.offsets[first + static_cast<std::size_t>(n)]);
    } else if (type.id() == TypeId::Boolean) {
      for (std::int64_t i = 0; i < n; ++i) {
        // The source position includes the slice's offset, the output position does not, so the
        // two bits may sit differently within their bytes.
        if (detail::get_bit(src.values.data(), column.offset() + i)) {
          data->values[static_cast<std::size_t>((at + i) >> 3)] |= static_cast<std::uint8_t>(1u << ((at + i) & 7));
        }
      }
    } else {
      // The slice's offset counts rows; at a width of 8, row 3 begins at byte 24.
      const auto begin =
          src.values.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(column.offset()) * width);
      data->values.insert(data->values.end(), begin,
                          begin + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(n) * width));
    }
    at += n;
  }
  return Array(std::move(data));
}

}  // namespace

// Batches are checked by column count and types, not by field names, and the result carries the
// given schema. No batches at all give a batch of zero rows.
std::expected<RecordBatch, Error> concatenate(const SchemaPtr& schema, std::span<const RecordBatch> batches) {
  if (!schema) return std::unexpected(Error{"concatenation needs a schema"});
  std::int64_t rows = 0;
  for (const auto& batch : batches) {
    // Comes before the type loop, which indexes the schema's fields by the batch's column number.
    if (batch.num_columns() != schema->fields.size()) {
      return std::unexpected(Error{"batches to concatenate must have the schema's number of columns"});
    }
    for (std::size_t i = 0; i < batch.num_columns(); ++i) {
      if (batch.column(i).type() != schema->fields[i].type) {
        return std::unexpected(
            Error{fmt::format("it is not possible to concatenate arrays of different data types "
                              "({} and {})",
                              schema->fields[i].type.name(), batch.column(i).type().name())});
      }
    }
    rows += batch.num_rows();
  }
  std::vector<Array> columns;
  columns.reserve(schema->fields.size());
  for (std::size_t i = 0; i < schema->fields.size(); ++i) {
    auto column = concatenate_column(schema->fields[i].type, batches, i);
    if (!column) return std::unexpected(Error{"offset overflow: a string or binary column holds more than 2 GiB"});
    columns.push_back(std::move(*column));
  }
  // make() checks the joined columns again, which also refuses nulls under a field that this
  // schema declares non-nullable.
  return RecordBatch::make(schema, std::move(columns), rows);
}

}  // namespace platform::arrow
