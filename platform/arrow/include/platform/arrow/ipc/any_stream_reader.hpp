#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>

#include "platform/arrow/any_array.hpp"
#include "platform/arrow/error.hpp"
#include "platform/arrow/io.hpp"

namespace platform::arrow::ipc {

// Reads a stream of any writer and any layout, one record batch at a time:
// dictionary batches are taken in as they come and the batches after them
// point at those values. Delta dictionaries and compressed bodies are refused.
class AnyStreamReader {
 public:
  // `file` must outlive the reader.
  [[nodiscard]] static std::expected<AnyStreamReader, Error> open(InputFile& file);
  [[nodiscard]] const std::shared_ptr<const AnySchema>& schema() const noexcept { return schema_; }
  // The next record batch, or nothing at the end of the stream.
  [[nodiscard]] std::expected<std::optional<AnyBatch>, Error> next();

 private:
  AnyStreamReader(InputFile& file, std::shared_ptr<const AnySchema> schema, std::uint64_t position,
                  std::uint64_t size)
      : file_(&file), schema_(std::move(schema)), position_(position), size_(size) {}
  InputFile* file_;
  std::shared_ptr<const AnySchema> schema_;
  std::uint64_t position_;
  std::uint64_t size_;
  std::map<std::int64_t, std::shared_ptr<const AnyArray>> dictionaries_;
};

}  // namespace platform::arrow::ipc
