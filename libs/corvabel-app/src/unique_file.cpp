#include "corvabel/app/unique_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "platform/base/utf.hpp"

namespace corvabel::app {
namespace unique_file_detail {

std::string system_text(int error) { return std::strerror(error); }

// The name part as UTF-8 text, or `fallback` when it is empty or not UTF-8.
std::string utf8_or(const std::filesystem::path& part, std::string_view fallback) {
  const std::string& text = part.native();
  if (text.empty() || !platform::base::is_valid_utf8(text)) return std::string(fallback);
  return text;
}

}  // namespace unique_file_detail

UniqueFile::UniqueFile(UniqueFile&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) { other.fd_ = -1; }

UniqueFile& UniqueFile::operator=(UniqueFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

UniqueFile::~UniqueFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> UniqueFile::write_and_close(std::string_view content) {
  if (fd_ < 0) return std::unexpected(unique_file_detail::system_text(EBADF));
  while (!content.empty()) {
    const ssize_t n = ::write(fd_, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(unique_file_detail::system_text(errno));
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(unique_file_detail::system_text(errno));
  return {};
}

std::expected<UniqueFile, std::string> ensure_unique_filename(const std::filesystem::path& path) {
  const std::string stem = unique_file_detail::utf8_or(path.stem(), "download");
  std::string extension = unique_file_detail::utf8_or(path.extension(), "");
  if (!extension.empty()) extension.erase(0, 1);  // the full stop
  if (extension.empty()) extension = "json";
  const std::filesystem::path parent = path.parent_path();
  if (parent.empty()) return std::unexpected(std::string("Invalid directory"));

  std::filesystem::path candidate = path;
  for (std::int32_t counter = 0;;) {
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) return UniqueFile(std::move(candidate), fd);
    if (errno == EINTR) continue;
    if (errno != EEXIST) return std::unexpected("Failed to write file: " + unique_file_detail::system_text(errno));
    if (counter == std::numeric_limits<std::int32_t>::max()) {
      return std::unexpected("Failed to write file: " + unique_file_detail::system_text(EEXIST));
    }
    ++counter;
    candidate = parent / fmt::format("{}_{}.{}", stem, counter, extension);
  }
}

}  // namespace corvabel::app
