#pragma once

// Text rows of one statement result → typed Arrow record batches. Every
// field carries the column's PostgreSQL type in its metadata ("dsql.type",
// "dsql.type_oid", and per type "dsql.numeric_precision",
// "dsql.numeric_scale", "dsql.length", "dsql.precision", "dsql.typmod",
// "dsql.domain", "dsql.domain_oid", "dsql.element_type", "dsql.timezone",
// "dsql.datestyle", "dsql.intervalstyle"); the sorter, the exporter and the
// result cells read it back.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "corvabel/dsql/decode/arrow/column_builder.hpp"
#include "corvabel/dsql/decode/decode_error.hpp"
#include "corvabel/dsql/decode/domain_map.hpp"
#include "corvabel/dsql/decode/session_format.hpp"
#include "platform/arrow/record_batch.hpp"
#include "platform/arrow/schema.hpp"

namespace corvabel::dsql::decode::arrow {

// The column's Arrow field: its name, its builder's type, nullable, and the
// "dsql.*" metadata.
[[nodiscard]] platform::arrow::Field arrow_field(const ResolvedColumn& column, const SessionFormat& format);

class ColumnarBatchBuilder {
 public:
  static constexpr std::size_t kMaxRows = 5000;
  static constexpr std::size_t kMaxBytes = 64u * 1024 * 1024;

  // Resolves the columns and builds the schema (no schema-level metadata).
  ColumnarBatchBuilder(std::span<const ColumnSpec> columns, const DomainMap& domains, const SessionFormat& format);

  [[nodiscard]] const platform::arrow::SchemaPtr& schema() const noexcept { return schema_; }
  [[nodiscard]] const std::vector<ResolvedColumn>& columns() const noexcept { return columns_; }
  [[nodiscard]] std::size_t pending_rows() const noexcept { return pending_rows_; }

  // Appends one row (absent = NULL). Every cell is parsed before any is
  // appended, so a failed row leaves the batch unchanged. Answers the
  // finished batch when the row reaches 5000 rows or 64 MiB of cell text.
  [[nodiscard]] std::expected<std::optional<platform::arrow::RecordBatch>, DecodeError> push_row(
      std::span<const std::optional<std::string_view>> row);
  // The batch of the pending rows, or nothing when none is pending.
  [[nodiscard]] std::expected<std::optional<platform::arrow::RecordBatch>, DecodeError> finish_batch();

 private:
  std::vector<ResolvedColumn> columns_;
  std::vector<ColumnBuilder> builders_;
  platform::arrow::SchemaPtr schema_;
  std::vector<Cell> cells_;  // scratch for one row
  std::size_t pending_rows_ = 0;
  std::size_t pending_bytes_ = 0;
};

}  // namespace corvabel::dsql::decode::arrow
