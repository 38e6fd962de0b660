/*
 * Collects text rows into Arrow record batches. The constructor resolves domains and fixes one
 * schema, which the batches share; columns, schema fields and builders correspond by index. Each
 * pushed row is first parsed in full and only then appended, and a batch comes back from push_row
 * once a row or byte limit is reached. The caller must call finish_batch after the last row to get
 * what is still pending.
 */
#include "corvabel/dsql/decode/arrow/columnar_batch_builder.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace corvabel::dsql::decode::arrow {

namespace pa = platform::arrow;
using V = DsqlType::Variant;

pa::Field arrow_field(const ResolvedColumn& column, const SessionFormat& format) {
  pa::Field field;
  field.name = column.name;
  field.type = arrow_type_of(column.decode_type);
  field.nullable = true;
  auto& m = field.metadata;
  const auto type = column.decode_type;
  const auto modifier = column.type_modifier;
  m["dsql.type"] = std::string(type.name());
  m["dsql.type_oid"] = std::to_string(column.type_oid);
  switch (type.variant()) {
    case V::Numeric:
      // The modifier is offset by 4, with the precision in the upper 16 bits and the scale in the
      // low 11. For numeric(10,2) it is 655366: less 4 that is 655362, giving precision 10 and
      // scale 2.
      if (modifier >= 4) {
        const std::int32_t packed = modifier - 4;
        std::int32_t scale = packed & 0x7ff;
        // The scale is an 11-bit signed number: 0x7fe is 2046, and less 2048 it means -2.
        if (scale & 0x400) scale -= 0x800;
        m["dsql.numeric_precision"] = std::to_string(packed >> 16);
        m["dsql.numeric_scale"] = std::to_string(scale);
      }
      break;
    case V::Bpchar:
    case V::Varchar:
      // The length carries the same offset, so varchar(20) arrives as 24.
      if (modifier >= 4) m["dsql.length"] = std::to_string(modifier - 4);
      break;
    case V::Time:
    case V::Timetz:
    case V::Timestamp:
    case V::Timestamptz:
      if (modifier >= 0) m["dsql.precision"] = std::to_string(modifier);
      break;
    case V::Interval:
      // The low 16 bits hold the precision, and 0xffff there means none was given.
      if (modifier >= 0 && (modifier & 0xffff) != 0xffff) m["dsql.precision"] = std::to_string(modifier & 0xffff);
      break;
    default:
      break;
  }
  if (modifier >= 0) m["dsql.typmod"] = std::to_string(modifier);
  if (column.domain) {
    m["dsql.domain"] = *column.domain;
    m["dsql.domain_oid"] = std::to_string(column.domain_oid);
  }
  if (auto element = type.element_name()) m["dsql.element_type"] = std::string(*element);
  switch (type.variant()) {
    case V::Date:
    case V::Time:
    case V::Timetz:
    case V::Timestamp:
    case V::Timestamptz:
    case V::Interval:
      // These values stay text, so the session settings are recorded for a reader to interpret
      // them.
      if (format.timezone) m["dsql.timezone"] = *format.timezone;
      if (format.datestyle) m["dsql.datestyle"] = *format.datestyle;
      if (format.intervalstyle) m["dsql.intervalstyle"] = *format.intervalstyle;
      break;
    default:
      break;
  }
  return field;
}

ColumnarBatchBuilder::ColumnarBatchBuilder(std::span<const ColumnSpec> columns, const DomainMap& domains,
                                           const SessionFormat& format)
    : columns_(resolve_columns(columns, domains)) {
  auto schema = std::make_shared<pa::Schema>();
  builders_.reserve(columns_.size());
  for (const auto& c : columns_) {
    schema->fields.push_back(arrow_field(c, format));
    builders_.emplace_back(c.decode_type);
  }
  schema_ = std::move(schema);
  cells_.reserve(columns_.size());
}

std::expected<std::optional<pa::RecordBatch>, DecodeError> ColumnarBatchBuilder::push_row(
    std::span<const std::optional<std::string_view>> row) {
  if (row.size() != columns_.size()) {
    // The index names the first position without a partner: 2 values for 3 columns gives 2.
    return std::unexpected(
        DecodeError{std::min(row.size(), columns_.size()), "", "row",
                    fmt::format("the row has {} values but the result has {} columns", row.size(), columns_.size())});
  }
  // Also drops cells left behind by an earlier row that failed halfway.
  cells_.clear();
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < row.size(); ++i) {
    auto cell = parse_cell(columns_[i].decode_type, row[i]);
    if (!cell) {
      return std::unexpected(
          DecodeError{i, columns_[i].name, std::string(columns_[i].decode_type.name()), std::move(cell.error())});
    }
    cells_.push_back(std::move(*cell));
    if (row[i]) bytes += row[i]->size();
  }
  // Nothing reaches the builders until the whole row has parsed; otherwise a bad value would leave
  // some columns one entry longer than others.
  for (std::size_t i = 0; i < cells_.size(); ++i) builders_[i].append(cells_[i]);
  cells_.clear();
  ++pending_rows_;
  pending_bytes_ += bytes;
  // Checked after the row is added, so a batch can exceed the byte limit by part of its last row.
  if (pending_rows_ >= kMaxRows || pending_bytes_ >= kMaxBytes) return finish_batch();
  return std::optional<pa::RecordBatch>{};
}

std::expected<std::optional<pa::RecordBatch>, DecodeError> ColumnarBatchBuilder::finish_batch() {
  // With nothing pending there is no batch, so a result without rows yields none at all.
  if (pending_rows_ == 0) return std::optional<pa::RecordBatch>{};
  const auto rows = static_cast<std::int64_t>(pending_rows_);
  pending_rows_ = 0;
  pending_bytes_ = 0;
  std::vector<pa::Array> arrays;
  arrays.reserve(builders_.size());
  for (auto& b : builders_) arrays.push_back(b.finish());
  auto batch = pa::RecordBatch::make(schema_, std::move(arrays), rows);
  if (!batch) {
    return std::unexpected(DecodeError{
        0, "", "batch", fmt::format("could not assemble an Arrow record batch: {}", batch.error().message)});
  }
  return std::optional<pa::RecordBatch>(std::move(*batch));
}

}  // namespace corvabel::dsql::decode::arrow
