/*
 * Writes an Arrow IPC file: the stream format between a leading magic and a footer that lists
 * where each batch lies. FileWriter builds on StreamWriter for the messages and collects the Block
 * that each write returns. A file without a successful finish has no footer, and FileReader::open
 * cannot read it.
 */
#include "platform/arrow/ipc/file_writer.hpp"

#include <cstring>

#include <fmt/format.h>

#include "format.hpp"

namespace platform::arrow::ipc {

using namespace detail;

std::expected<FileWriter, Error> FileWriter::open(OutputStream& out, SchemaPtr schema) {
  if (!schema) return std::unexpected(Error{"an IPC writer needs a schema"});
  FileWriter writer(out, std::move(schema));
  // Two zero bytes pad the magic to 8, so the first message starts at an 8-byte boundary.
  static constexpr std::uint8_t kLeadingMagic[8] = {'A', 'R', 'R', 'O', 'W', '1', 0, 0};
  if (auto r = writer.put(kLeadingMagic); !r) return std::unexpected(r.error());
  if (auto r = writer.write_schema_message(); !r) return std::unexpected(r.error());
  return writer;
}

std::expected<Block, Error> FileWriter::write(const RecordBatch& batch) {
  auto block = StreamWriter::write(batch);
  // A failed write adds no block; the order here is the index order of FileReader::read_batch.
  if (block) blocks_.push_back(*block);
  return block;
}

std::expected<void, Error> FileWriter::finish() {
  if (auto r = StreamWriter::finish(); !r) return r;
  std::string raw;
  for (const auto& b : blocks_) {
    // Fills the gap after the 4-byte length, so that a block takes 8 + 4 + 4 + 8 = 24 bytes.
    const std::int32_t pad = 0;
    raw.append(reinterpret_cast<const char*>(&b.offset), 8);
    raw.append(reinterpret_cast<const char*>(&b.metadata_length), 4);
    raw.append(reinterpret_cast<const char*>(&pad), 4);
    raw.append(reinterpret_cast<const char*>(&b.body_length), 8);
  }
  auto footer = fb::Node::table();
  footer->add_i16(footer_f::version, kMetadataV5)
      .add_child(footer_f::schema, schema_node(*schema_))
      .add_child(footer_f::dictionaries, fb::Node::struct_vector({}, 0, 8))
      .add_child(footer_f::record_batches,
                 fb::Node::struct_vector(std::move(raw), static_cast<std::uint32_t>(blocks_.size()), 8));
  const auto bytes = footer->finish();
  const auto length = static_cast<std::uint32_t>(bytes.size());
  // Length and magic form the last 10 bytes, from which a reader finds the footer.
  std::string tail(reinterpret_cast<const char*>(&length), 4);
  tail += kMagic;
  if (auto r = put(as_bytes(bytes)); !r) return r;
  return put(as_bytes(tail));
}

}  // namespace platform::arrow::ipc
