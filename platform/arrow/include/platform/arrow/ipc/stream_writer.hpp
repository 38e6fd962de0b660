#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <utility>

#include "platform/arrow/error.hpp"
#include "platform/arrow/io.hpp"
#include "platform/arrow/ipc/block.hpp"
#include "platform/arrow/record_batch.hpp"
#include "platform/arrow/schema.hpp"

namespace platform::arrow::ipc {

namespace detail {
struct EncodedBody;
}

// Writes the stream format: the schema message on open, one message per
// batch, the end-of-stream marker on finish.
class StreamWriter {
 public:
  // Writes the schema message to `out`, which must outlive the writer.
  [[nodiscard]] static std::expected<StreamWriter, Error> open(OutputStream& out, SchemaPtr schema);
  StreamWriter(StreamWriter&&) noexcept;
  StreamWriter& operator=(StreamWriter&&) noexcept;
  ~StreamWriter();
  // Writes one record-batch message; answers where it lies in the output.
  [[nodiscard]] std::expected<Block, Error> write(const RecordBatch& batch);
  [[nodiscard]] std::expected<void, Error> finish();
  // Bytes written so far.
  [[nodiscard]] std::uint64_t position() const noexcept { return position_; }

 protected:
  StreamWriter(OutputStream& out, SchemaPtr schema);
  [[nodiscard]] std::expected<void, Error> put(std::span<const std::uint8_t> bytes);
  [[nodiscard]] std::expected<void, Error> write_schema_message();

  OutputStream* out_;
  SchemaPtr schema_;
  std::uint64_t position_ = 0;
  bool finished_ = false;
  // The encoding of the last batch written, kept so the next one reuses its
  // buffers instead of allocating (and returning to the system) a body each time.
  std::unique_ptr<detail::EncodedBody> scratch_;
};

}  // namespace platform::arrow::ipc
