// The Arrow IPC metadata and body encoding shared by the readers and writers:
// flatbuffer field ids of the Message, Schema, Field, RecordBatch and Footer
// tables, and the checked decoding of schemas and record batches.
#pragma once

#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "../flatbuffer.hpp"
#include "platform/arrow/error.hpp"
#include "platform/arrow/io.hpp"
#include "platform/arrow/record_batch.hpp"
#include "platform/arrow/schema.hpp"

namespace platform::arrow::ipc::detail {

// Flatbuffer field ids and enumerations of the Arrow metadata.
namespace message_f {
constexpr std::uint16_t version = 0, header_type = 1, header = 2, body_length = 3;
}
namespace schema_f {
constexpr std::uint16_t endianness = 0, fields = 1, custom_metadata = 2;
}
namespace field_f {
constexpr std::uint16_t name = 0, nullable = 1, type_type = 2, type = 3, dictionary = 4, children = 5,
                        custom_metadata = 6;
}
namespace batch_f {
constexpr std::uint16_t length = 0, nodes = 1, buffers = 2, compression = 3;
}
namespace footer_f {
constexpr std::uint16_t version = 0, schema = 1, dictionaries = 2, record_batches = 3;
}

constexpr std::int16_t kMetadataV5 = 4;
constexpr std::uint8_t kHeaderSchema = 1, kHeaderDictionaryBatch = 2, kHeaderRecordBatch = 3;
constexpr std::uint8_t kTypeInt = 2, kTypeFloatingPoint = 3, kTypeBinary = 4, kTypeUtf8 = 5, kTypeBool = 6;
constexpr std::int16_t kPrecisionSingle = 1, kPrecisionDouble = 2;
constexpr std::size_t kBodyAlignment = 64;
constexpr std::uint32_t kContinuation = 0xFFFFFFFFu;
constexpr std::string_view kMagic = "ARROW1";

std::size_t pad_up(std::size_t n, std::size_t align);

// The body of one batch and the flatbuffer nodes/buffers describing it.
struct EncodedBody {
  std::string body;
  std::string nodes;    // FieldNode structs: length, null_count
  std::string buffers;  // Buffer structs: offset, length
  std::uint32_t node_count = 0;
  std::uint32_t buffer_count = 0;
  std::size_t length = 0;  // of the whole body, every buffer padded

  // With `by_reference`, `body` holds only the buffers made here (bitmaps,
  // rebased offsets), unpadded; `add_buffer` records where the array's own
  // bytes lie instead of copying them, and `pieces` lists the body's
  // buffers in order, each to be followed by zeros up to the alignment. For
  // a writer that puts the body out piece by piece, while the arrays live,
  // without holding a second copy of the batch.
  struct Piece {
    const char* data;  // the array's bytes, or nullptr for body[at, at + size)
    std::size_t at;
    std::size_t size;
  };
  bool by_reference = false;
  std::vector<Piece> pieces;

  // Empties everything, keeping the capacity for the next batch.
  void clear() {
    body.clear();
    nodes.clear();
    buffers.clear();
    node_count = 0;
    buffer_count = 0;
    length = 0;
    pieces.clear();
  }
  void add_buffer(const void* data, std::size_t size) {
    if (by_reference) {
      add_buffer_entry(size);
      pieces.push_back(Piece{static_cast<const char*>(data), 0, size});
      return;
    }
    add_buffer_filled(size, [&](char* out) {
      if (size > 0) std::memcpy(out, data, size);
    });
  }
  // A buffer of `size` bytes that `fill(char* out)` writes in place.
  template <class Fill>
  void add_buffer_filled(std::size_t size, Fill fill) {
    const std::size_t at = by_reference ? body.size() : length;
    add_buffer_entry(size);
    if (by_reference) {
      body.resize(at + size, '\0');
      pieces.push_back(Piece{nullptr, at, size});
    } else {
      body.resize(length, '\0');
    }
    fill(body.data() + at);
  }
  // The Buffer struct of the next `size` bytes; the body grows by them, padded.
  void add_buffer_entry(std::size_t size) {
    const auto offset = static_cast<std::int64_t>(length);
    const auto bytes = static_cast<std::int64_t>(size);
    buffers.append(reinterpret_cast<const char*>(&offset), 8);
    buffers.append(reinterpret_cast<const char*>(&bytes), 8);
    ++buffer_count;
    length = pad_up(length + size, kBodyAlignment);
  }
  void add_node(std::int64_t length, std::int64_t null_count) {
    nodes.append(reinterpret_cast<const char*>(&length), 8);
    nodes.append(reinterpret_cast<const char*>(&null_count), 8);
    ++node_count;
  }
};

// The Schema table of `schema`.
fb::NodePtr schema_node(const Schema& schema);
// A whole Message flatbuffer (metadata version V5), padded to 8 bytes.
std::string message_bytes(std::uint8_t header_type, fb::NodePtr header, std::int64_t body_length);
// The continuation marker and the metadata length.
std::string prefix(std::size_t metadata_size);
std::span<const std::uint8_t> as_bytes(std::string_view s);
std::string_view as_view(std::span<const std::uint8_t> bytes);
std::uint32_t load_u32(const std::uint8_t* p);
// Appends one column's field node and buffers (rebased to row 0) to `out`.
void encode_column(const Array& column, EncodedBody& out);

Error corrupt(std::string_view what);
std::expected<SchemaPtr, Error> read_schema(const fb::Table& table);

struct ParsedMessage {
  std::uint8_t header_type = 0;
  fb::Table header;
  std::int64_t body_length = 0;
};

// `metadata` is the flatbuffer after the 8-byte prefix.
std::expected<ParsedMessage, Error> parse_message(std::string_view metadata);
// The batch a RecordBatch header describes, its buffers checked against `body`.
std::expected<RecordBatch, Error> decode_batch(const SchemaPtr& schema, const fb::Table& header, std::string_view body);

// Reads the message at `position`: its 8-byte prefix and metadata. Answers
// nothing at an end-of-stream marker.
struct MessageAt {
  std::string metadata;
  ParsedMessage parsed;
  std::uint64_t body_position = 0;
};

std::expected<std::optional<MessageAt>, Error> read_message_at(InputFile& file, std::uint64_t position,
                                                               std::uint64_t size);

}  // namespace platform::arrow::ipc::detail
