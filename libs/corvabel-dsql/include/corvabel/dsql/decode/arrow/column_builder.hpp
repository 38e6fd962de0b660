#pragma once

#include "corvabel/dsql/decode/arrow/cell.hpp"
#include "corvabel/dsql/decode/dsql_type.hpp"
#include "platform/arrow/array_builder.hpp"

namespace corvabel::dsql::decode::arrow {

// The Arrow type cells of `type` are stored as: Int16 (int2), Int32 (int4),
// Int64 (int8, oid), Float32, Float64, Boolean, Binary (bytea), and Utf8 for
// every other type, kept exactly as the server sent it.
[[nodiscard]] platform::arrow::DataType arrow_type_of(DsqlType type) noexcept;

// One Arrow array builder chosen by the column's decode type.
class ColumnBuilder {
 public:
  explicit ColumnBuilder(DsqlType type);
  // `cell` must be null or of the kind parse_cell gives for this type.
  void append(const Cell& cell);
  // Everything appended, leaving the builder empty for the next batch.
  [[nodiscard]] platform::arrow::Array finish();

 private:
  platform::arrow::ArrayBuilder builder_;
};

}  // namespace corvabel::dsql::decode::arrow
