#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/base/rfc3339.hpp"

namespace corvabel::app::log {

// The live log file <directory>/<prefix>.log, appended to with one write per
// line (nothing waits in a user-space buffer). Before a line would take the
// file past `max_bytes`, the file is renamed to the archive
// <prefix>_YYYY-MM-DD_HH-MM-SS.log (UTC; a later free second when that name is
// taken, so no archive is overwritten), a new live file is started, and the
// archives beyond the newest `keep` are deleted. Files are created 0600 in a
// folder created 0700. Not thread-safe: one writer owns it.
class RotatingFile {
 public:
  static constexpr std::uint64_t kDefaultMaxBytes = 2'097'152;
  static constexpr std::size_t kDefaultKeep = 5;

  [[nodiscard]] static std::expected<RotatingFile, platform::base::Error> open(
      std::filesystem::path directory, std::string prefix, std::uint64_t max_bytes = kDefaultMaxBytes,
      std::size_t keep = kDefaultKeep);

  RotatingFile(RotatingFile&& other) noexcept;
  RotatingFile& operator=(RotatingFile&& other) noexcept;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;
  ~RotatingFile();

  // Appends `text` (whole lines, line ends included), rotating first when
  // needed; `now` stamps the archive. A failed rotation is reported but the
  // text is still written to the live file, so nothing is lost.
  [[nodiscard]] std::expected<void, platform::base::Error> write(std::string_view text, platform::base::UtcTime now);

  // Flushes the file's data to the disk.
  [[nodiscard]] std::expected<void, platform::base::Error> sync();

  [[nodiscard]] const std::filesystem::path& live_path() const noexcept { return live_path_; }

 private:
  RotatingFile(std::filesystem::path directory, std::string prefix, std::uint64_t max_bytes, std::size_t keep);
  [[nodiscard]] std::expected<void, platform::base::Error> open_live();
  [[nodiscard]] std::expected<void, platform::base::Error> rotate(platform::base::UtcTime now);

  std::filesystem::path directory_;
  std::string prefix_;
  std::filesystem::path live_path_;
  std::uint64_t max_bytes_;
  std::size_t keep_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace corvabel::app::log
