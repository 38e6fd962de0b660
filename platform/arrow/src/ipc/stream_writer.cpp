/*
 * Writes a schema and then record batches as a stream of messages to an output. Opening puts out
 * the schema message, each write appends one batch and returns the block that locates it, and
 * finishing appends the end marker, after which further writes are refused. All output passes
 * through one function that counts the bytes, and one scratch body is reused from batch to batch.
 */
#include "platform/arrow/ipc/stream_writer.hpp"

#include <cstring>

#include <fmt/format.h>

#include "format.hpp"

namespace platform::arrow::ipc {

using namespace detail;

StreamWriter::StreamWriter(OutputStream& out, SchemaPtr schema)
    : out_(&out), schema_(std::move(schema)), scratch_(std::make_unique<EncodedBody>()) {
  // The body goes out buffer by buffer from the batch's own arrays: a large
  // batch is not held a second time while it is written.
  scratch_->by_reference = true;
}
// The moves and the destructor are defaulted here because format.hpp makes EncodedBody complete,
// which deleting the scratch body requires.
StreamWriter::StreamWriter(StreamWriter&&) noexcept = default;
StreamWriter& StreamWriter::operator=(StreamWriter&&) noexcept = default;
StreamWriter::~StreamWriter() = default;

std::expected<void, Error> StreamWriter::put(std::span<const std::uint8_t> bytes) {
  if (auto r = out_->write(bytes); !r) return r;
  // Counts only bytes the output accepted; write() takes the offsets of its blocks from this.
  position_ += bytes.size();
  return {};
}

std::expected<void, Error> StreamWriter::write_schema_message() {
  const auto metadata = message_bytes(kHeaderSchema, schema_node(*schema_), 0);
  if (auto r = put(as_bytes(prefix(metadata.size()))); !r) return r;
  return put(as_bytes(metadata));
}

std::expected<StreamWriter, Error> StreamWriter::open(OutputStream& out, SchemaPtr schema) {
  // Refused before construction, since the schema message dereferences the pointer.
  if (!schema) return std::unexpected(Error{"an IPC writer needs a schema"});
  StreamWriter writer(out, std::move(schema));
  if (auto r = writer.write_schema_message(); !r) return std::unexpected(r.error());
  return writer;
}

std::expected<Block, Error> StreamWriter::write(const RecordBatch& batch) {
  if (finished_) return std::unexpected(Error{"the IPC writer is already finished"});
  if (!batch.schema() || batch.num_columns() != schema_->fields.size()) {
    return std::unexpected(Error{"the record batch does not match the writer's schema"});
  }
  // Columns are matched by position and type only; field names and nullability are not compared.
  for (std::size_t i = 0; i < batch.num_columns(); ++i) {
    if (batch.column(i).type() != schema_->fields[i].type) {
      return std::unexpected(Error{"the record batch does not match the writer's schema"});
    }
  }
  EncodedBody& body = *scratch_;
  body.clear();
  for (const auto& column : batch.columns()) encode_column(column, body);
  auto header = fb::Node::table();
  header->add_i64(batch_f::length, batch.num_rows())
      .add_child(batch_f::nodes, fb::Node::struct_vector(body.nodes, body.node_count, 8))
      .add_child(batch_f::buffers, fb::Node::struct_vector(body.buffers, body.buffer_count, 8));
  const auto metadata = message_bytes(kHeaderRecordBatch, std::move(header), static_cast<std::int64_t>(body.length));
  // Taken before anything is put out, so the offset is that of the prefix. The metadata length
  // includes the 8 prefix bytes: 200 bytes of metadata give 208.
  Block block{static_cast<std::int64_t>(position_), static_cast<std::int32_t>(metadata.size() + 8),
              static_cast<std::int64_t>(body.length)};
  if (auto r = put(as_bytes(prefix(metadata.size()))); !r) return std::unexpected(r.error());
  if (auto r = put(as_bytes(metadata)); !r) return std::unexpected(r.error());
  static constexpr std::uint8_t kZeros[kBodyAlignment] = {};
  for (const EncodedBody::Piece& piece : body.pieces) {
    // Pieces made in the scratch body are kept as offsets, since the string may move while later
    // columns grow it. The address is formed only now that encoding is done.
    const char* data = piece.data ? piece.data : body.body.data() + piece.at;
    if (piece.size == 0) continue;
    if (auto r = put({reinterpret_cast<const std::uint8_t*>(data), piece.size}); !r) return std::unexpected(r.error());
    // Must agree with the padded offsets that add_buffer_entry recorded: a piece of 10 bytes is
    // followed by 54 zeros, one of 64 by none.
    const std::size_t padding = pad_up(piece.size, kBodyAlignment) - piece.size;
    if (padding == 0) continue;
    if (auto r = put({kZeros, padding}); !r) return std::unexpected(r.error());
  }
  return block;
}

std::expected<void, Error> StreamWriter::finish() {
  if (finished_) return std::unexpected(Error{"the IPC writer is already finished"});
  // Set before the marker goes out, so the writer counts as finished even if that write fails.
  finished_ = true;
  // A metadata length of zero is what marks the end of the stream.
  return put(as_bytes(prefix(0)));
}

}  // namespace platform::arrow::ipc
