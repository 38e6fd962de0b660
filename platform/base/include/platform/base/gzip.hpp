#pragma once

// Writes one gzip member to a file as data arrives: level 6, no file name,
// time 0, so the same data always gives the same bytes. Reads gzip data of
// one or more members back as one stream.

#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/byte_reader.hpp"

namespace platform::base {

class GzipFileWriter {
 public:
  // Creates (or truncates) `path` with the permission bits `mode`.
  [[nodiscard]] static std::expected<GzipFileWriter, std::string> create(const std::filesystem::path& path,
                                                                         unsigned mode = 0600);
  // Takes over `fd`, a file open for writing (a file the caller created with
  // its own flags); finish() or the destructor closes it.
  [[nodiscard]] static std::expected<GzipFileWriter, std::string> adopt(int fd);
  GzipFileWriter(GzipFileWriter&&) noexcept;
  GzipFileWriter& operator=(GzipFileWriter&&) noexcept;
  ~GzipFileWriter();

  [[nodiscard]] std::expected<void, std::string> write(std::string_view data);
  // Ends the member and closes the file; nothing may be written after it.
  [[nodiscard]] std::expected<void, std::string> finish();

 private:
  struct State;
  explicit GzipFileWriter(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

// Decompresses gzip data read from `inner`: members that follow one another
// (as `cat a.gz b.gz` makes them) are read as one stream. Compressed input is
// read 32 KiB at a time. Data that is not gzip, or ends inside a member, is
// an input error; an input of no bytes at all is an empty stream.
class GzipReader final : public ByteReader {
 public:
  static constexpr std::size_t input_buffer_size = 32 * 1024;

  explicit GzipReader(std::unique_ptr<ByteReader> inner);
  GzipReader(GzipReader&&) noexcept;
  ~GzipReader() override;

  [[nodiscard]] std::expected<std::size_t, std::string> read(char* buffer, std::size_t size) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform::base
