// The output under the IPC file writer: "result.arrow" behind an 8192-byte
// buffer, counting the logical file offset and capturing the first 8 bytes of
// the next message so the writer can record where each batch lies.
#pragma once

#include <unistd.h>

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "platform/arrow/io.hpp"

namespace corvabel::sql_results::writer {

class CountingWriter final : public platform::arrow::OutputStream {
 public:
  static constexpr std::size_t kBufferSize = 8192;

  explicit CountingWriter(int fd) : fd_(fd) { buffer_.reserve(kBufferSize); }
  CountingWriter(const CountingWriter&) = delete;
  CountingWriter& operator=(const CountingWriter&) = delete;
  ~CountingWriter() override { close(); }

  [[nodiscard]] std::expected<void, platform::arrow::Error> write(std::span<const std::uint8_t> bytes) override;
  // Writes the buffered bytes to the file; the errno on failure.
  [[nodiscard]] std::expected<void, int> flush_buffer();
  [[nodiscard]] std::expected<void, int> sync();
  // Closes the file without flushing what is buffered beyond a best effort.
  void close() noexcept;

  [[nodiscard]] std::uint64_t position() const noexcept { return position_; }
  void start_capture() noexcept {
    capturing_ = true;
    captured_ = 0;
  }
  [[nodiscard]] std::size_t captured() const noexcept { return captured_; }
  [[nodiscard]] const std::array<std::uint8_t, 8>& prefix() const noexcept { return prefix_; }

 private:
  int fd_;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t position_ = 0;
  std::uint64_t writeback_to_ = 0;  // how far the disk was asked to take the file
  // The file now ends at `file_end` (every byte up to it handed to it).
  void written(std::uint64_t file_end) noexcept;
  bool capturing_ = false;
  std::size_t captured_ = 0;
  std::array<std::uint8_t, 8> prefix_{};
};

}  // namespace corvabel::sql_results::writer
