/*
 * Checks the in-memory columnar layer from single arrays up to whole batches. Values go into an
 * ArrayBuilder, finish() turns them into an Array, and the tests read rows back through the typed
 * accessors, directly or through slices. RecordBatch::make then joins arrays with a schema, and
 * concatenate glues slices of a batch together again. Each test builds its own data, so they share
 * no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "platform/arrow/array_builder.hpp"
#include "platform/arrow/record_batch.hpp"

namespace platform::arrow {
namespace {

// A null pointer becomes a null row, while "" becomes a present value of length zero; the slice
// test relies on the two staying distinct.
Array utf8(const std::vector<const char*>& values) {
  ArrayBuilder b(TypeId::Utf8);
  for (const char* v : values) {
    if (v) {
      b.append_bytes(v);
    } else {
      b.append_null();
    }
  }
  return b.finish();
}

TEST(ArrayBuilder, BuildsEachTypeWithNullsAndStartsOverAfterFinish) {
  ArrayBuilder ints(TypeId::Int16);
  ints.append_int(-32768);
  ints.append_null();
  ints.append_int(7);
  auto a = ints.finish();
  ASSERT_EQ(a.length(), 3);
  EXPECT_EQ(a.null_count(), 1);
  EXPECT_EQ(a.int_value(0), -32768);
  EXPECT_TRUE(a.is_null(1));
  EXPECT_EQ(a.int_value(2), 7);
  // finish() leaves the builder empty, so finishing again without appends gives zero rows instead
  // of the three from before.
  EXPECT_EQ(ints.finish().length(), 0);

  ArrayBuilder bools(TypeId::Boolean);
  // Twenty values need more than two bytes when packed one bit each, so byte boundaries are
  // crossed.
  for (int i = 0; i < 20; ++i) bools.append_bool(i % 3 == 0);
  auto b = bools.finish();
  EXPECT_EQ(b.null_count(), 0);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(b.bool_value(i), i % 3 == 0) << i;

  ArrayBuilder floats(TypeId::Float32);
  floats.append_float(NAN);
  floats.append_float(-1.5);
  auto f = floats.finish();
  // NaN never equals itself, so EXPECT_EQ could not check this row.
  EXPECT_TRUE(std::isnan(f.float_value(0)));
  EXPECT_EQ(f.float_value(1), -1.5);
}

TEST(Array, SlicesSeeTheirOwnRowsAndNulls) {
  auto a = utf8({"a", nullptr, "ccc", "", "eeeee"});
  // Covers rows 1 to 3 of the parent: null, "ccc" and "". Indexes and null_count() are relative to
  // the slice.
  auto s = a.slice(1, 3);
  EXPECT_EQ(s.length(), 3);
  EXPECT_EQ(s.null_count(), 1);
  EXPECT_TRUE(s.is_null(0));
  EXPECT_EQ(s.bytes_value(1), "ccc");
  EXPECT_EQ(s.bytes_value(2), "");
  // The requested length is clipped to what remains: 5 rows from offset 4 leave 1, and an offset
  // past the end gives an empty array.
  EXPECT_EQ(a.slice(4, 100).length(), 1);
  EXPECT_EQ(a.slice(9, 1).length(), 0);
}

TEST(Array, MemorySizeGrowsWithTheSlicedRows) {
  // 4 bytes of offsets per row + value bytes + validity bits (the array has nulls).
  auto a = utf8({"ab", nullptr, "cdef"});
  EXPECT_EQ(a.slice(0, 1).memory_size(), 4u + 2u + 1u);
  // Three offsets of 4 bytes, 2 + 0 + 4 value bytes, and three validity bits rounded up to one
  // byte make 19.
  EXPECT_EQ(a.memory_size(), 12u + 6u + 1u);
  EXPECT_EQ(a.slice(0, 0).memory_size(), 0u);
  ArrayBuilder ints(TypeId::Int64);
  for (int i = 0; i < 10; ++i) ints.append_int(i);
  // Five rows of 8 bytes; without nulls no validity bytes are counted.
  EXPECT_EQ(ints.finish().slice(2, 5).memory_size(), 40u);
}

TEST(RecordBatch, MakeRefusesColumnsThatDoNotFitTheSchema) {
  auto schema = std::make_shared<Schema>(Schema{{Field{"x", TypeId::Utf8, false, {}}}, {}});
  EXPECT_TRUE(RecordBatch::make(schema, {utf8({"a"})}, 1));
  EXPECT_FALSE(RecordBatch::make(schema, {utf8({"a"})}, 2));      // row count
  EXPECT_FALSE(RecordBatch::make(schema, {}, 1));                 // column count
  EXPECT_FALSE(RecordBatch::make(schema, {utf8({nullptr})}, 1));  // null in non-nullable
  ArrayBuilder ints(TypeId::Int32);
  ints.append_int(1);
  EXPECT_FALSE(RecordBatch::make(schema, {ints.finish()}, 1));  // type
  auto none = std::make_shared<Schema>();
  // With no columns there is no array to take a length from, so the given row count stands by
  // itself.
  auto rows_only = RecordBatch::make(none, {}, 42);
  ASSERT_TRUE(rows_only);
  EXPECT_EQ(rows_only->num_rows(), 42);
}

TEST(RecordBatch, ConcatenatesSlicesInOrder) {
  auto schema =
      std::make_shared<Schema>(Schema{{Field{"s", TypeId::Utf8, true, {}}, Field{"b", TypeId::Boolean, true, {}}}, {}});
  ArrayBuilder bools(TypeId::Boolean);
  for (bool v : {true, false, true, true, false}) bools.append_bool(v);
  auto batch = RecordBatch::make(schema, {utf8({"a", "bb", nullptr, "dddd", "e"}), bools.finish()}, 5);
  ASSERT_TRUE(batch);
  // Rows 3 and 4, then 1 and 2, then none: the text column must read dddd, e, bb, null and the
  // booleans true, false, false, true.
  std::vector<RecordBatch> parts{batch->slice(3, 2), batch->slice(1, 2), batch->slice(0, 0)};
  auto joined = concatenate(schema, parts);
  ASSERT_TRUE(joined) << joined.error().message;
  ASSERT_EQ(joined->num_rows(), 4);
  const auto& s = joined->column(0);
  EXPECT_EQ(s.bytes_value(0), "dddd");
  EXPECT_EQ(s.bytes_value(1), "e");
  EXPECT_EQ(s.bytes_value(2), "bb");
  EXPECT_TRUE(s.is_null(3));
  EXPECT_EQ(s.null_count(), 1);
  const auto& b = joined->column(1);
  EXPECT_TRUE(b.bool_value(0));
  EXPECT_FALSE(b.bool_value(1));
  EXPECT_FALSE(b.bool_value(2));
  EXPECT_TRUE(b.bool_value(3));
}

}  // namespace
}  // namespace platform::arrow
