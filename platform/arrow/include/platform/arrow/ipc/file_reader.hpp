#pragma once

#include <cstdint>
#include <expected>
#include <utility>
#include <vector>

#include "platform/arrow/error.hpp"
#include "platform/arrow/io.hpp"
#include "platform/arrow/ipc/block.hpp"
#include "platform/arrow/record_batch.hpp"
#include "platform/arrow/schema.hpp"

namespace platform::arrow::ipc {

// Reads a file through its footer; batches are read one by one by index.
class FileReader {
 public:
  // `file` must outlive the reader.
  [[nodiscard]] static std::expected<FileReader, Error> open(InputFile& file);
  [[nodiscard]] const SchemaPtr& schema() const noexcept { return schema_; }
  [[nodiscard]] std::size_t num_batches() const noexcept { return blocks_.size(); }
  [[nodiscard]] const std::vector<Block>& blocks() const noexcept { return blocks_; }
  [[nodiscard]] std::expected<RecordBatch, Error> read_batch(std::size_t index);

 private:
  FileReader(InputFile& file, SchemaPtr schema, std::vector<Block> blocks)
      : file_(&file), schema_(std::move(schema)), blocks_(std::move(blocks)) {}
  InputFile* file_;
  SchemaPtr schema_;
  std::vector<Block> blocks_;
};

}  // namespace platform::arrow::ipc
