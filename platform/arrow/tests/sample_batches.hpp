// A schema of every stored type, with field and schema metadata, and batches
// with nulls, shared by the format tests.
#pragma once

#include <cmath>
#include <string>

#include "platform/arrow/array_builder.hpp"
#include "platform/arrow/record_batch.hpp"

namespace platform::arrow::testing {

// Each call builds a new schema, so compare schemas by value, not by pointer. The field order is
// tied to the column numbers that sample_batch passes to put.
inline SchemaPtr sample_schema() {
  auto s = std::make_shared<Schema>();
  s->fields = {
      Field{"i16", TypeId::Int16, true, {{"dsql.type", "int2"}}},
      Field{"i32", TypeId::Int32, true, {}},
      Field{"i64", TypeId::Int64, false, {{"b", "2"}, {"a", "1"}}},
      Field{"f32", TypeId::Float32, true, {}},
      Field{"f64", TypeId::Float64, true, {}},
      Field{"bool", TypeId::Boolean, true, {}},
      Field{"bin", TypeId::Binary, true, {}},
      Field{"text \xc3\xa9", TypeId::Utf8, true, {{"dsql.datestyle", "ISO, MDY"}}},
  };
  s->metadata = {{"origin", "test"}};
  return s;
}

// Row r of a deterministic sample; every 4th row of the nullable columns is null.
inline RecordBatch sample_batch(std::int64_t first_row, std::int64_t rows) {
  auto schema = sample_schema();
  std::vector<ArrayBuilder> b;
  for (const auto& f : schema->fields) b.emplace_back(f.type);
  for (std::int64_t r = first_row; r < first_row + rows; ++r) {
    // Depends on the absolute row number, not the position in the batch: rows 3 and 7 are null,
    // while a batch of rows 100 to 102 has no nulls.
    const bool null = r % 4 == 3;
    auto put = [&](std::size_t c, auto&& fn) {
      // The i64 column is not nullable, so it gets a value even in row 3. Either way one entry is
      // appended, which keeps all columns equally long.
      if (null && schema->fields[c].nullable) {
        b[c].append_null();
      } else {
        fn(b[c]);
      }
    };
    // Fits int16 without wrapping up to row 4723.
    put(0, [&](ArrayBuilder& x) { x.append_int(static_cast<std::int16_t>(r * 7 - 300)); });
    put(1, [&](ArrayBuilder& x) { x.append_int(r * 100003 - 5); });
    // Values near -2^62 need full 64-bit precision; passing through a double would round them.
    put(2, [&](ArrayBuilder& x) { x.append_int(r * 1000000000007LL - (1LL << 62)); });
    put(3, [&](ArrayBuilder& x) { x.append_float(static_cast<double>(r) + 0.5); });
    put(4, [&](ArrayBuilder& x) { x.append_float(static_cast<double>(r) * -0.25); });
    put(5, [&](ArrayBuilder& x) { x.append_bool(r % 3 == 0); });
    put(6, [&](ArrayBuilder& x) {
      // Lengths cycle from 0 to 4, so row 5 is empty but not null and row 6 is one byte of 0x06.
      x.append_bytes(std::string(static_cast<std::size_t>(r % 5), static_cast<char>(r & 0xff)));
    });
    // Odd rows end in a three-byte character, so byte length and character count differ.
    put(7, [&](ArrayBuilder& x) { x.append_bytes("row " + std::to_string(r) + (r % 2 ? " \xe2\x82\xac" : "")); });
  }
  std::vector<Array> columns;
  for (auto& x : b) columns.push_back(x.finish());
  return *RecordBatch::make(schema, std::move(columns), rows);
}

}  // namespace platform::arrow::testing
