/*
 * Checks the Arrow IPC file and stream formats by writing sample batches to memory and reading
 * them back. The file tests go through write_file, which can also hand out the writer's block
 * list; those offsets and lengths then serve to walk the raw bytes or to cut out a single message.
 * The stream test writes directly and reads batches in sequence until the end is reported. A last
 * test overwrites and truncates a good file to exercise the reader's error paths.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/arrow/ipc.hpp"
#include "sample_batches.hpp"

namespace platform::arrow::ipc {
namespace {

using testing::sample_batch;
using testing::sample_schema;

// memcpy allows any alignment, which the footer length near the end of a file may need. The result
// has the host's byte order, so the framing checks assume a little-endian machine. The caller must
// keep at + 4 within the buffer.
std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// Two batches, the second a slice starting at an odd row so bitmaps are shifted.
std::vector<RecordBatch> sample_batches() { return {sample_batch(0, 10), sample_batch(0, 40).slice(13, 21)}; }

std::vector<std::uint8_t> write_file(const SchemaPtr& schema, const std::vector<RecordBatch>& batches,
                                     std::vector<Block>* blocks = nullptr) {
  BufferOutputStream out;
  auto writer = FileWriter::open(out, schema);
  // EXPECT is used because gtest's ASSERT macros return without a value and so cannot appear in a
  // function that returns one.
  EXPECT_TRUE(writer);
  for (const auto& b : batches) {
    auto block = writer->write(b);
    EXPECT_TRUE(block) << block.error().message;
  }
  EXPECT_TRUE(writer->finish());
  if (blocks) *blocks = writer->blocks();
  return out.bytes();
}

TEST(IpcFile, RoundTripsSchemaMetadataAndBatches) {
  const auto batches = sample_batches();
  std::vector<Block> written;
  const auto bytes = write_file(sample_schema(), batches, &written);
  BufferInputFile input(bytes);
  auto reader = FileReader::open(input);
  ASSERT_TRUE(reader) << reader.error().message;
  EXPECT_EQ(*reader->schema(), *sample_schema());
  // The reader gets its block list from the file itself, so it must match what the writer
  // recorded.
  EXPECT_EQ(reader->blocks(), written);
  ASSERT_EQ(reader->num_batches(), batches.size());
  for (std::size_t i = 0; i < batches.size(); ++i) {
    auto batch = reader->read_batch(i);
    ASSERT_TRUE(batch) << batch.error().message;
    EXPECT_TRUE(batch->equals(batches[i])) << i;
  }
  // Two batches were written, so index 2 is one past the last and must give an error.
  EXPECT_FALSE(reader->read_batch(2));
}

TEST(IpcFile, FramingFollowsTheFormat) {
  std::vector<Block> blocks;
  const auto bytes = write_file(sample_schema(), sample_batches(), &blocks);
  // The six magic letters are padded with two zero bytes to 8. memcmp with a length is needed
  // because the literal contains zeros.
  ASSERT_EQ(std::memcmp(bytes.data(), "ARROW1\0\0", 8), 0);
  // The schema message right after the magic; metadata padded so the body is 8-aligned.
  EXPECT_EQ(u32_at(bytes, 8), 0xFFFFFFFFu);
  const auto schema_len = u32_at(bytes, 12);
  EXPECT_EQ((8 + schema_len) % 8, 0u);
  // 8 bytes of magic plus 8 of marker and length come before the schema metadata; a schema_len of
  // 400 would put the first batch at 416.
  std::uint64_t expected_offset = 16 + schema_len;
  for (const auto& b : blocks) {
    EXPECT_EQ(static_cast<std::uint64_t>(b.offset), expected_offset);  // messages follow one another
    EXPECT_EQ(u32_at(bytes, static_cast<std::size_t>(b.offset)), 0xFFFFFFFFu);
    // The stored length leaves out the 8-byte prefix, while the block's metadata_length includes
    // it.
    EXPECT_EQ(u32_at(bytes, static_cast<std::size_t>(b.offset) + 4) + 8u,
              static_cast<std::uint32_t>(b.metadata_length));
    EXPECT_EQ(b.metadata_length % 8, 0);
    EXPECT_EQ(b.body_length % 64, 0);
    expected_offset = static_cast<std::uint64_t>(b.offset + b.metadata_length + b.body_length);
  }
  // End-of-stream marker, footer, its length, closing magic.
  EXPECT_EQ(u32_at(bytes, expected_offset), 0xFFFFFFFFu);
  // A marker followed by length zero ends the messages.
  EXPECT_EQ(u32_at(bytes, expected_offset + 4), 0u);
  // The file ends with a 4-byte footer length and the 6-byte magic, so the length starts 10 bytes
  // before the end.
  const auto footer_len = u32_at(bytes, bytes.size() - 10);
  // Adds the 8-byte end marker, the footer and the 10-byte tail; equality proves that there are no
  // stray bytes between them.
  EXPECT_EQ(expected_offset + 8 + footer_len + 10, bytes.size());
  EXPECT_EQ(std::memcmp(bytes.data() + bytes.size() - 6, "ARROW1", 6), 0);
}

TEST(IpcFile, OneMessageDecodesFromItsBlockAlone) {
  std::vector<Block> blocks;
  const auto batches = sample_batches();
  const auto bytes = write_file(sample_schema(), batches, &blocks);
  const auto& b = blocks[1];
  // Prefix, metadata and body together form the message, so a reader that knows the block can
  // fetch just this range and needs only the schema besides.
  std::span<const std::uint8_t> message(bytes.data() + b.offset,
                                        static_cast<std::size_t>(b.metadata_length + b.body_length));
  auto batch = decode_record_batch(sample_schema(), message);
  ASSERT_TRUE(batch) << batch.error().message;
  EXPECT_TRUE(batch->equals(batches[1]));
  // Bodies are padded to 64 bytes, so this drops one padding unit; the body is then shorter than
  // its metadata says and must be refused.
  EXPECT_FALSE(decode_record_batch(sample_schema(), message.first(message.size() - 64)));
}

TEST(IpcStream, RoundTripsIncludingEmptyAndColumnlessBatches) {
  auto none = std::make_shared<Schema>();
  struct Case {
    SchemaPtr schema;
    std::vector<RecordBatch> batches;
  };
  // An empty batch between two full ones must not be taken for the end, a batch without columns
  // must keep its 7 rows, and a stream may hold a schema and no batches.
  const std::vector<Case> cases{
      {sample_schema(), {sample_batch(0, 5), RecordBatch::empty(sample_schema()), sample_batch(100, 3)}},
      {none, {*RecordBatch::make(none, {}, 7)}},
      {sample_schema(), {}},
  };
  for (const auto& c : cases) {
    BufferOutputStream out;
    auto writer = StreamWriter::open(out, c.schema);
    ASSERT_TRUE(writer);
    for (const auto& b : c.batches) ASSERT_TRUE(writer->write(b));
    ASSERT_TRUE(writer->finish());
    BufferInputFile input(out.bytes());
    auto reader = StreamReader::open(input);
    ASSERT_TRUE(reader) << reader.error().message;
    EXPECT_EQ(*reader->schema(), *c.schema);
    for (const auto& expected : c.batches) {
      auto got = reader->next();
      ASSERT_TRUE(got && *got) << (got ? "early end" : got.error().message);
      EXPECT_TRUE((*got)->equals(expected));
      // For the columnless batch the row count is the only content, so it is checked separately.
      EXPECT_EQ((*got)->num_rows(), expected.num_rows());
    }
    auto end = reader->next();
    ASSERT_TRUE(end);
    // A clean end is a successful result holding no batch, unlike an error, which fails the line
    // above.
    EXPECT_FALSE(*end);
  }
}

// Damaged files must be refused or read, never crash or read out of bounds
// (the sanitizer build runs this too).
TEST(IpcFile, DamagedBytesAreRefusedSafely) {
  const auto good = write_file(sample_schema(), {sample_batch(0, 9)});
  // No outcome is asserted in this loop, since a changed value or padding byte can still give a
  // readable file. It passes if every open and read returns normally.
  for (std::size_t at = 0; at < good.size(); ++at) {
    for (std::uint8_t value : {std::uint8_t{0x00}, std::uint8_t{0x7f}, std::uint8_t{0xff}}) {
      auto bytes = good;
      bytes[at] = value;
      BufferInputFile input(bytes);
      auto reader = FileReader::open(input);
      if (!reader) continue;
      for (std::size_t i = 0; i < reader->num_batches(); ++i) (void)reader->read_batch(i);
    }
  }
  // The cuts leave nothing, less than the opening magic, half the file, and all but the last byte
  // of the closing magic; each must fail on open.
  for (std::size_t cut : {std::size_t{0}, std::size_t{7}, good.size() / 2, good.size() - 1}) {
    std::vector<std::uint8_t> bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
    BufferInputFile input(bytes);
    EXPECT_FALSE(FileReader::open(input)) << cut;
  }
}

}  // namespace
}  // namespace platform::arrow::ipc
