#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "platform/arrow/error.hpp"

namespace platform::arrow {

// Where the IPC writers put their bytes.
class OutputStream {
 public:
  virtual ~OutputStream() = default;
  [[nodiscard]] virtual std::expected<void, Error> write(std::span<const std::uint8_t> bytes) = 0;
};

// Collects everything written in memory.
class BufferOutputStream final : public OutputStream {
 public:
  [[nodiscard]] std::expected<void, Error> write(std::span<const std::uint8_t> bytes) override;
  [[nodiscard]] const std::vector<std::uint8_t>& bytes() const noexcept { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Where the IPC readers read from: random access by position.
class InputFile {
 public:
  virtual ~InputFile() = default;
  [[nodiscard]] virtual std::expected<std::uint64_t, Error> size() = 0;
  // Fills `out` from `position`; a file too short to fill it is an error.
  [[nodiscard]] virtual std::expected<void, Error> read_at(std::uint64_t position, std::span<std::uint8_t> out) = 0;
};

// Bytes in memory (not owned: they must outlive the reader).
class BufferInputFile final : public InputFile {
 public:
  explicit BufferInputFile(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}
  [[nodiscard]] std::expected<std::uint64_t, Error> size() override { return bytes_.size(); }
  [[nodiscard]] std::expected<void, Error> read_at(std::uint64_t position, std::span<std::uint8_t> out) override;

 private:
  std::span<const std::uint8_t> bytes_;
};

// An open file descriptor read with pread (not owned, not closed here).
class FdInputFile final : public InputFile {
 public:
  explicit FdInputFile(int fd) noexcept : fd_(fd) {}
  [[nodiscard]] std::expected<std::uint64_t, Error> size() override;
  [[nodiscard]] std::expected<void, Error> read_at(std::uint64_t position, std::span<std::uint8_t> out) override;

 private:
  int fd_;
};

}  // namespace platform::arrow
