#pragma once

// Writes one gzip member to a file as data arrives: level 6, no file name,
// time 0, so the same data always gives the same bytes.

#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace platform::base {

class GzipFileWriter {
 public:
  // Creates (or truncates) `path` with the permission bits `mode`.
  [[nodiscard]] static std::expected<GzipFileWriter, std::string> create(const std::filesystem::path& path,
                                                                         unsigned mode = 0600);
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

}  // namespace platform::base
