#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "platform/arrow/array.hpp"
#include "platform/arrow/error.hpp"
#include "platform/arrow/schema.hpp"

namespace platform::arrow {

// Columns under a schema with an explicit row count, so a batch without
// columns still records its rows.
class RecordBatch {
 public:
  RecordBatch() = default;

  // Checks that there is one column per field, of the field's type and of
  // `num_rows` rows, and that a non-nullable field holds no null.
  [[nodiscard]] static std::expected<RecordBatch, Error> make(SchemaPtr schema, std::vector<Array> columns,
                                                              std::int64_t num_rows);
  // An empty batch (no rows) with an empty column per field.
  [[nodiscard]] static RecordBatch empty(SchemaPtr schema);

  [[nodiscard]] const SchemaPtr& schema() const noexcept { return schema_; }
  [[nodiscard]] std::int64_t num_rows() const noexcept { return num_rows_; }
  [[nodiscard]] std::size_t num_columns() const noexcept { return columns_.size(); }
  [[nodiscard]] const Array& column(std::size_t i) const noexcept { return columns_[i]; }
  [[nodiscard]] const std::vector<Array>& columns() const noexcept { return columns_; }

  // Rows [offset, offset + length), clamped.
  [[nodiscard]] RecordBatch slice(std::int64_t offset, std::int64_t length) const;
  // Sum of the columns' memory_size().
  [[nodiscard]] std::size_t memory_size() const noexcept;
  // Same schema, rows and column values.
  [[nodiscard]] bool equals(const RecordBatch& other) const noexcept;

 private:
  SchemaPtr schema_;
  std::vector<Array> columns_;
  std::int64_t num_rows_ = 0;
};

// The rows of `batches`, in order, as one batch under `schema`; each batch's
// columns must have the schema's types.
[[nodiscard]] std::expected<RecordBatch, Error> concatenate(const SchemaPtr& schema,
                                                            std::span<const RecordBatch> batches);

}  // namespace platform::arrow
