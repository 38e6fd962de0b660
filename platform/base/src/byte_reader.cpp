#include "platform/base/byte_reader.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/base/random.hpp"

namespace platform::base {

std::string os_error_text(int error) { return fmt::format("{} (os error {})", std::strerror(error), error); }

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<FileDescriptor, std::string> FileDescriptor::duplicate() const {
  const int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(os_error_text(errno));
  return FileDescriptor(copy);
}

std::expected<void, std::string> FileDescriptor::rewind() const {
  if (::lseek(fd_, 0, SEEK_SET) < 0) return std::unexpected(os_error_text(errno));
  return {};
}

std::expected<FileReader, std::string> FileReader::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  return FileReader(FileDescriptor(fd));
}

std::expected<std::size_t, std::string> FileReader::read(char* buffer, std::size_t size) {
  while (true) {
    const ssize_t n = ::read(fd_.get(), buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(os_error_text(errno));
  }
}

std::expected<FileDescriptor, std::string> create_anonymous_file(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return FileDescriptor(fd);
  const int refused = errno;
  // Only a file system without unnamed files gets the named fallback.
  if (refused != EOPNOTSUPP && refused != EISDIR && refused != EINVAL) return std::unexpected(os_error_text(refused));
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::filesystem::path path = folder / (".corvabel-" + uuid_v4() + ".tmp");
    const int named = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (named < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(os_error_text(errno));
    }
    FileDescriptor owned(named);
    if (::unlink(path.c_str()) != 0) return std::unexpected(os_error_text(errno));
    return owned;
  }
  return std::unexpected(os_error_text(EEXIST));
}

std::expected<FileDescriptor, std::string> create_anonymous_file() {
  std::error_code error;
  std::filesystem::path folder = std::filesystem::temp_directory_path(error);
  if (error) folder = "/tmp";
  return create_anonymous_file(folder);
}

}  // namespace platform::base
