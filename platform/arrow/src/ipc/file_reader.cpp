/*
 * Gives random access to the record batches of an Arrow IPC file. open works from the end of the
 * file: the closing magic and footer length lead to the footer, which supplies the schema and the
 * position of each batch. read_batch then needs a single read per batch, with no pass over the
 * messages before it. The reader keeps using the InputFile, which must outlive it.
 */
#include "platform/arrow/ipc/file_reader.hpp"

#include "platform/arrow/ipc/message.hpp"

#include <cstring>

#include <fmt/format.h>

#include "format.hpp"

namespace platform::arrow::ipc {

using namespace detail;

std::expected<FileReader, Error> FileReader::open(InputFile& file) {
  auto size = file.size();
  if (!size) return std::unexpected(size.error());
  // 8 bytes of padded magic at the front, and at the end a 4-byte footer length plus 6 bytes of
  // magic.
  if (*size < 8 + 10) return std::unexpected(corrupt("too short for an Arrow IPC file"));
  std::uint8_t head[6];
  std::uint8_t tail[10];
  if (auto r = file.read_at(0, head); !r) return std::unexpected(r.error());
  if (auto r = file.read_at(*size - 10, tail); !r) return std::unexpected(r.error());
  if (std::memcmp(head, kMagic.data(), 6) != 0 || std::memcmp(tail + 4, kMagic.data(), 6) != 0) {
    return std::unexpected(corrupt("not an Arrow IPC file (magic missing)"));
  }
  const auto footer_length = load_u32(tail);
  // The bound keeps the subtraction below from wrapping and the footer clear of the leading magic.
  // For a file of 1000 bytes and a footer of 300 the footer starts at 690.
  if (footer_length == 0 || footer_length > *size - 8 - 10) return std::unexpected(corrupt("broken footer length"));
  const auto footer_position = *size - 10 - footer_length;
  std::string footer(footer_length, '\0');
  if (auto r = file.read_at(footer_position, {reinterpret_cast<std::uint8_t*>(footer.data()), footer.size()}); !r) {
    return std::unexpected(r.error());
  }
  auto root = fb::Table::root(footer);
  if (!root) return std::unexpected(corrupt("broken footer"));
  bool ok = true;
  auto schema_table = root->table(footer_f::schema, ok);
  if (!ok || !schema_table) return std::unexpected(corrupt("footer without schema"));
  auto schema = read_schema(*schema_table);
  if (!schema) return std::unexpected(schema.error());
  std::uint32_t dictionary_count = 0, batch_count = 0;
  (void)root->struct_vector(footer_f::dictionaries, 24, dictionary_count, ok);
  auto raw = root->struct_vector(footer_f::record_batches, 24, batch_count, ok);
  if (!ok) return std::unexpected(corrupt("broken footer blocks"));
  if (dictionary_count != 0) return std::unexpected(Error{"dictionary batches are not supported"});
  std::vector<Block> blocks(batch_count);
  for (std::uint32_t i = 0; i < batch_count; ++i) {
    auto& b = blocks[i];
    // A block takes 24 bytes: offset at 0, metadata length at 8, four bytes of padding, body
    // length at 16.
    std::memcpy(&b.offset, raw->data() + i * 24, 8);
    std::memcpy(&b.metadata_length, raw->data() + i * 24 + 8, 4);
    std::memcpy(&b.body_length, raw->data() + i * 24 + 16, 8);
    // The order of the tests matters: the offset is known to be at most footer_position before it
    // is subtracted from it. The sum of the two lengths cannot wrap, as both are non-negative
    // signed values by then.
    if (b.offset < 8 || b.metadata_length < 8 || b.body_length < 0 ||
        static_cast<std::uint64_t>(b.offset) > footer_position ||
        static_cast<std::uint64_t>(b.metadata_length) + static_cast<std::uint64_t>(b.body_length) >
            footer_position - static_cast<std::uint64_t>(b.offset)) {
      return std::unexpected(corrupt("record batch block outside the file"));
    }
  }
  return FileReader(file, std::move(*schema), std::move(blocks));
}

std::expected<RecordBatch, Error> FileReader::read_batch(std::size_t index) {
  if (index >= blocks_.size()) return std::unexpected(Error{fmt::format("record batch {} does not exist", index)});
  const auto& b = blocks_[index];
  // metadata_length and body_length together span the whole message, so lengths of 160 and 512
  // mean one read of 672 bytes.
  std::vector<std::uint8_t> message(static_cast<std::size_t>(b.metadata_length) +
                                    static_cast<std::size_t>(b.body_length));
  if (auto r = file_->read_at(static_cast<std::uint64_t>(b.offset), message); !r) return std::unexpected(r.error());
  return decode_record_batch(schema_, message);
}

}  // namespace platform::arrow::ipc
