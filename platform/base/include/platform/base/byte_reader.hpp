#pragma once

// Bytes read front to back from a file, a decoder or anything else, with the
// input error's text on failure, and files that never have a name on disk.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace platform::base {

// A source of bytes read from its start to its end.
class ByteReader {
 public:
  virtual ~ByteReader() = default;

  // Up to `size` bytes into `buffer`; 0 only at the end (or for a size of 0).
  // On failure the input error's text.
  [[nodiscard]] virtual std::expected<std::size_t, std::string> read(char* buffer, std::size_t size) = 0;
};

// "{strerror} (os error {errno})", the system's text of an error number.
[[nodiscard]] std::string os_error_text(int error);

// An open file descriptor, closed with its last owner.
class FileDescriptor {
 public:
  FileDescriptor() noexcept = default;
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // A second descriptor of the same open file: it shares the file position.
  [[nodiscard]] std::expected<FileDescriptor, std::string> duplicate() const;
  // Moves the file position to the start.
  [[nodiscard]] std::expected<void, std::string> rewind() const;

 private:
  int fd_ = -1;
};

// Why a path could not be opened as a regular file.
struct OpenError {
  enum Kind : std::uint8_t {
    system,       // the open or the check of the open file failed: `os_error` holds errno
    not_regular,  // a folder, a FIFO, a socket or a device
    nul_in_path,  // the path holds a NUL byte, so the system would open another one
  };
  Kind kind = system;
  int os_error = 0;
  // The system's text for `system` ("{strerror} (os error {errno})"); "not a
  // regular file" and "file name contained an unexpected NUL byte" for the
  // other two.
  std::string text;
};

// Opens `path` (links followed) for reading when it is a regular file. The
// type is checked on the open file, and the open itself never waits: it is
// made with O_NONBLOCK, so a FIFO without a writer or a device is refused
// at once instead of blocking the caller. A path holding a NUL byte is
// refused before any system call.
[[nodiscard]] std::expected<FileDescriptor, OpenError> open_regular_file(const std::filesystem::path& path);

// Reads an open file from its current position.
class FileReader final : public ByteReader {
 public:
  explicit FileReader(FileDescriptor fd) noexcept : fd_(std::move(fd)) {}
  // Opens `path` for reading; the system's text on failure.
  [[nodiscard]] static std::expected<FileReader, std::string> open(const std::filesystem::path& path);

  [[nodiscard]] std::expected<std::size_t, std::string> read(char* buffer, std::size_t size) override;

 private:
  FileDescriptor fd_;
};

// A new empty file, open for reading and writing, in the system's temporary
// folder ($TMPDIR, else /tmp) that has no name on disk: it vanishes when its
// last descriptor closes, also when the process is killed. Where the file
// system cannot make a file without a name, the file is created under a
// random name (mode 0600, never over an existing path) and unlinked at once.
// The system's text on failure.
[[nodiscard]] std::expected<FileDescriptor, std::string> create_anonymous_file();
// The same in `folder`.
[[nodiscard]] std::expected<FileDescriptor, std::string> create_anonymous_file(const std::filesystem::path& folder);

}  // namespace platform::base
