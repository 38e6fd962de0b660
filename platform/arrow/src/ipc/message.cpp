/*
 * Decodes a single record batch message that lies whole in memory. The 8-byte prefix is checked
 * first, then the metadata it measures is parsed, and the header goes to decode_batch together
 * with exactly the body bytes it announces.
 */
#include "platform/arrow/ipc/message.hpp"

#include <cstring>

#include <fmt/format.h>

#include "format.hpp"

namespace platform::arrow::ipc {

using namespace detail;

std::expected<RecordBatch, Error> decode_record_batch(const SchemaPtr& schema, std::span<const std::uint8_t> message) {
  if (message.size() < 8) return std::unexpected(corrupt("truncated message prefix"));
  if (load_u32(message.data()) != kContinuation) return std::unexpected(corrupt("missing continuation marker"));
  const auto length = load_u32(message.data() + 4);
  if (length == 0) return std::unexpected(corrupt("end-of-stream marker instead of a record batch"));
  // The size check above keeps the subtraction from wrapping. With 100 bytes of input, the largest
  // accepted length is 92.
  if (length > message.size() - 8) return std::unexpected(corrupt("message metadata beyond the end of the input"));
  auto parsed = parse_message(as_view(message.subspan(8, length)));
  if (!parsed) return std::unexpected(parsed.error());
  if (parsed->header_type != kHeaderRecordBatch) return std::unexpected(corrupt("the message is not a record batch"));
  const auto body = as_view(message.subspan(8 + length));
  // A negative body length becomes a huge unsigned value and is refused here as well. Input beyond
  // the body is ignored.
  if (static_cast<std::uint64_t>(parsed->body_length) > body.size()) {
    return std::unexpected(corrupt("message body beyond the end of the input"));
  }
  return decode_batch(schema, parsed->header, body.substr(0, static_cast<std::size_t>(parsed->body_length)));
}

}  // namespace platform::arrow::ipc
