#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <utility>

#include "platform/arrow/error.hpp"
#include "platform/arrow/io.hpp"
#include "platform/arrow/record_batch.hpp"
#include "platform/arrow/schema.hpp"

namespace platform::arrow::ipc {

// Reads the stream format message by message.
class StreamReader {
 public:
  [[nodiscard]] static std::expected<StreamReader, Error> open(InputFile& file);
  [[nodiscard]] const SchemaPtr& schema() const noexcept { return schema_; }
  // The next batch, or nothing at the end of the stream (marker or end of input).
  [[nodiscard]] std::expected<std::optional<RecordBatch>, Error> next();

 private:
  StreamReader(InputFile& file, SchemaPtr schema, std::uint64_t position, std::uint64_t size)
      : file_(&file), schema_(std::move(schema)), position_(position), size_(size) {}
  InputFile* file_;
  SchemaPtr schema_;
  std::uint64_t position_;
  std::uint64_t size_;
};

}  // namespace platform::arrow::ipc
