/*
 * Reads record batches one after another from a file laid out as a stream. Opening consumes the
 * schema message and remembers where it ends; each later call reads the message at that position,
 * loads its body and moves past it. The schema from the start decodes every batch.
 */
#include "platform/arrow/ipc/stream_reader.hpp"

#include <string>

#include <cstring>

#include <fmt/format.h>

#include "format.hpp"

namespace platform::arrow::ipc {

using namespace detail;

std::expected<StreamReader, Error> StreamReader::open(InputFile& file) {
  auto size = file.size();
  if (!size) return std::unexpected(size.error());
  auto first = read_message_at(file, 0, *size);
  if (!first) return std::unexpected(first.error());
  // An end-of-stream marker in first place gives an empty optional, so that is tested before the
  // header type is read.
  if (!*first || (*first)->parsed.header_type != kHeaderSchema) {
    return std::unexpected(corrupt("the stream does not start with a schema"));
  }
  auto schema = read_schema((*first)->parsed.header);
  if (!schema) return std::unexpected(schema.error());
  const auto next = (*first)->body_position + static_cast<std::uint64_t>((*first)->parsed.body_length);
  return StreamReader(file, std::move(*schema), next, *size);
}

std::expected<std::optional<RecordBatch>, Error> StreamReader::next() {
  auto message = read_message_at(*file_, position_, size_);
  if (!message) return std::unexpected(message.error());
  if (!*message) {
    // Later calls then start at the end of the file, not at the marker, so bytes behind the marker
    // are not read as messages.
    position_ = size_;
    return std::optional<RecordBatch>{};
  }
  auto& m = **message;
  if (m.parsed.header_type == kHeaderDictionaryBatch)
    return std::unexpected(Error{"dictionary batches are not supported"});
  if (m.parsed.header_type != kHeaderRecordBatch) return std::unexpected(corrupt("unexpected message in the stream"));
  std::string body(static_cast<std::size_t>(m.parsed.body_length), '\0');
  if (auto r = file_->read_at(m.body_position, {reinterpret_cast<std::uint8_t*>(body.data()), body.size()}); !r) {
    return std::unexpected(r.error());
  }
  // Moves on before decoding: after a decoding error the next call continues with the following
  // message, while a failed read above leaves the position where it was.
  position_ = m.body_position + body.size();
  auto batch = decode_batch(schema_, m.parsed.header, body);
  if (!batch) return std::unexpected(batch.error());
  return std::optional<RecordBatch>(std::move(*batch));
}

}  // namespace platform::arrow::ipc
