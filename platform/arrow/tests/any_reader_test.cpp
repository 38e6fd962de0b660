// The any-layout stream reader over our own flat writer's streams: the same
// values as the flat reader, and damaged streams refused, never read past.

#include <gtest/gtest.h>

#include <cstring>

#include "platform/arrow/ipc.hpp"
#include "platform/arrow/ipc/any_stream_reader.hpp"
#include "sample_batches.hpp"

namespace platform::arrow::ipc {
namespace {

using testing::sample_batch;
using testing::sample_schema;

// A complete stream: schema, a batch of rows 0 to 8, a batch of rows 9 to 11, and the end marker.
// Both tests work on these bytes.
std::vector<std::uint8_t> sample_stream() {
  BufferOutputStream out;
  auto writer = StreamWriter::open(out, sample_schema());
  EXPECT_TRUE(writer);
  EXPECT_TRUE(writer->write(sample_batch(0, 9)));
  EXPECT_TRUE(writer->write(sample_batch(9, 3)));
  EXPECT_TRUE(writer->finish());
  return out.bytes();
}

// Compares against batches generated anew by sample_batch, not against the flat reader's output,
// so the flat writer and this reader are tested together.
TEST(AnyStreamReader, ReadsWhatTheFlatReaderReads) {
  const auto bytes = sample_stream();
  BufferInputFile input(bytes);
  auto reader = AnyStreamReader::open(input);
  ASSERT_TRUE(reader) << reader.error().message;
  const auto& fields = reader->schema()->fields;
  ASSERT_EQ(fields.size(), 8U);
  EXPECT_EQ(fields[0].type.kind, AnyKind::Int);
  EXPECT_EQ(fields[0].type.bit_width, 16);
  EXPECT_EQ(fields[7].name, "text \xc3\xa9");
  EXPECT_EQ(fields[7].metadata.at("dsql.datestyle"), "ISO, MDY");
  EXPECT_FALSE(fields[2].nullable);
  std::int64_t first = 0;
  // The row counts repeat the two writes in sample_stream, and `first` follows their starting
  // rows, 0 and then 9.
  for (const std::int64_t rows : {9, 3}) {
    auto batch = reader->next();
    // Tests both layers: the call succeeded, and it brought a batch, not the end of the stream.
    ASSERT_TRUE(batch && *batch);
    const RecordBatch expected = sample_batch(first, rows);
    ASSERT_EQ((*batch)->num_rows, rows);
    for (std::int64_t r = 0; r < rows; ++r) {
      for (std::size_t c = 0; c < 8; ++c) {
        const Array& want = expected.column(c);
        const AnyArray& got = (*batch)->columns[c];
        ASSERT_EQ(got.is_null(r), want.is_null(r)) << c << " " << r;
        // The slot under a null holds no value to compare; that both sides agree on the null was
        // asserted just before.
        if (want.is_null(r)) continue;
        switch (want.type().id()) {
          case TypeId::Int16:
          case TypeId::Int32:
          case TypeId::Int64:
            EXPECT_EQ(got.int_value(r), want.int_value(r));
            break;
          case TypeId::Float32:
          case TypeId::Float64:
            // Exact comparison is right here, as the values are only carried over, never computed.
            EXPECT_EQ(got.float_value(r), want.float_value(r));
            break;
          case TypeId::Boolean:
            EXPECT_EQ(got.bool_value(r), want.bool_value(r));
            break;
          case TypeId::Binary:
          case TypeId::Utf8:
            EXPECT_EQ(got.bytes_value(r), want.bytes_value(r));
            break;
        }
      }
    }
    first += rows;
  }
  auto end = reader->next();
  // The end is a success that holds no batch, which is different from an error.
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

// Every single-byte change of the first batch's message either still reads
// or is refused with an error: never a read outside the buffers (the
// sanitizer build would catch one).
TEST(AnyStreamReader, DamagedStreamsAreRefusedNotOverread) {
  const auto bytes = sample_stream();
  int refused = 0;
  // Runs over the whole stream, so the schema message, the prefixes, the padding and the end
  // marker are damaged in turn as well.
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    auto damaged = bytes;
    // The mask is not zero, so the byte is sure to change; four of its bits flip.
    damaged[at] ^= 0x5A;
    BufferInputFile input(damaged);
    auto reader = AnyStreamReader::open(input);
    if (!reader) {
      ++refused;
      continue;
    }
    // Reads on until an error or the end, so each damaged stream is counted as refused at most
    // once.
    for (;;) {
      auto batch = reader->next();
      if (!batch) {
        ++refused;
        break;
      }
      if (!*batch) break;
      // A batch that was accepted must also be readable: touching its values makes bad offsets or
      // short buffers show up. The values themselves are not checked, since damage may change
      // them.
      for (const auto& column : (*batch)->columns) {
        for (std::int64_t r = 0; r < column.length(); ++r) {
          if (column.is_null(r)) continue;
          const auto kind = column.type().kind;
          if (kind == AnyKind::Utf8 || kind == AnyKind::Binary) (void)column.bytes_value(r);
          if (kind == AnyKind::Int) (void)column.int_value(r);
        }
      }
    }
  }
  // Asks for one refusal at least and not for one per byte, because a change inside values or
  // padding can leave a readable stream.
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace platform::arrow::ipc
