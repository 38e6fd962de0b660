/*
 * Wraps POSIX descriptors: FileDescriptor owns one and closes it, open_regular_file and FileReader
 * open files for reading, and create_anonymous_file makes a scratch file that has no name by the
 * time it is returned. System failures come back as values with text from os_error_text, built
 * from errno before another call can change it. Descriptors are opened and copied close-on-exec,
 * so a program started by exec does not inherit them.
 */
#include "platform/base/byte_reader.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/base/path.hpp"
#include "platform/base/random.hpp"

namespace platform::base {

std::string os_error_text(int error) { return fmt::format("{} (os error {})", std::strerror(error), error); }

// The self-check matters: without it a self-move would close the very descriptor it is meant to
// keep.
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

// The copy shares its file offset with the original, so reading or rewinding through one moves the
// other.
std::expected<FileDescriptor, std::string> FileDescriptor::duplicate() const {
  const int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(os_error_text(errno));
  return FileDescriptor(copy);
}

std::expected<void, std::string> FileDescriptor::rewind() const {
  if (::lseek(fd_, 0, SEEK_SET) < 0) return std::unexpected(os_error_text(errno));
  return {};
}

std::expected<FileDescriptor, OpenError> open_regular_file(const std::filesystem::path& path) {
  if (holds_nul(path.native())) return std::unexpected(OpenError{OpenError::nul_in_path, 0, std::string(kNulInPathText)});
  const auto failed = [](int error) { return std::unexpected(OpenError{OpenError::system, error, os_error_text(error)}); };
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, and O_NOCTTY
  // keeps a terminal from becoming the controlling one. The type is checked afterwards on the open
  // descriptor, so the file checked is the file returned.
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (raw < 0) return failed(errno);
  FileDescriptor fd(raw);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return failed(errno);
  if (!S_ISREG(info.st_mode)) return std::unexpected(OpenError{OpenError::not_regular, 0, "not a regular file"});
  // Regular files never wait anyway; the descriptor is handed on as an ordinary one.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return failed(errno);
  return fd;
}

std::expected<FileReader, std::string> FileReader::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  return FileReader(FileDescriptor(fd));
}

// Returns 0 at the end of the file and may return fewer bytes than asked for; only a read
// interrupted by a signal is repeated.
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
  // O_EXCL refuses a name already taken, so a clash just draws a new random name, up to 16 times.
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::filesystem::path path = folder / (".corvabel-" + uuid_v4() + ".tmp");
    const int named = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (named < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(os_error_text(errno));
    }
    FileDescriptor owned(named);
    // Once unlinked, the file lives on until its last descriptor is closed.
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
