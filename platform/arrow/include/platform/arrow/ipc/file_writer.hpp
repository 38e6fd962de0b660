#pragma once

#include <cstdint>
#include <expected>
#include <utility>
#include <vector>

#include "platform/arrow/error.hpp"
#include "platform/arrow/ipc/stream_writer.hpp"

namespace platform::arrow::ipc {

// Writes the file format: magic and schema on open, one message per batch,
// the footer and closing magic on finish.
class FileWriter : private StreamWriter {
 public:
  [[nodiscard]] static std::expected<FileWriter, Error> open(OutputStream& out, SchemaPtr schema);
  [[nodiscard]] std::expected<Block, Error> write(const RecordBatch& batch);
  [[nodiscard]] std::expected<void, Error> finish();
  using StreamWriter::position;
  [[nodiscard]] const std::vector<Block>& blocks() const noexcept { return blocks_; }

 private:
  FileWriter(OutputStream& out, SchemaPtr schema) : StreamWriter(out, std::move(schema)) {}
  std::vector<Block> blocks_;
};

}  // namespace platform::arrow::ipc
