#include "platform/base/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "platform/base/hash.hpp"
#include "platform/base/random.hpp"

namespace platform::base {
namespace {

namespace fs = std::filesystem;

Error io_error(std::string_view what, const fs::path& path, int err) {
  std::string message(what);
  message.append(" ").append(path.string()).append(": ").append(std::error_code(err, std::generic_category()).message());
  return Error{ErrorCode::io, std::move(message), err};
}

// Closes a descriptor on every path out of a function.
class Fd {
 public:
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const noexcept { return fd_; }
  // Closes now and reports the result, which can carry a delayed write error.
  int close() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd);
  }

 private:
  int fd_;
};

int write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  Fd guard(fd);
  // Some file systems cannot sync a folder; the rename itself still happened.
  if (::fsync(fd) != 0 && errno != EINVAL) return errno;
  return 0;
}

fs::path folder_of(const fs::path& path) {
  fs::path folder = path.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

// Writes, sets the exact mode, syncs and closes `fd`; returns errno or 0.
int fill_new_file(Fd& fd, std::string_view content, mode_t mode) {
  if (::fchmod(fd.get(), mode) != 0) return errno;
  if (const int err = write_all(fd.get(), content); err != 0) return err;
  if (::fsync(fd.get()) != 0) return errno;
  if (fd.close() != 0) return errno;
  return 0;
}

}  // namespace

std::expected<void, Error> write_file_atomic(const fs::path& target, std::string_view content, mode_t mode) {
  if (!target.has_filename()) {
    return std::unexpected(Error{ErrorCode::invalid_input, "cannot replace a path without a file name", 0});
  }
  const fs::path folder = folder_of(target);
  fs::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    std::array<std::byte, 8> noise{};
    if (auto ok = random_bytes(noise); !ok) return std::unexpected(ok.error());
    const std::string suffix = hex_encode(std::string_view(reinterpret_cast<const char*>(noise.data()), noise.size()));
    temp = folder / ("." + target.filename().string() + ".tmp-" + suffix);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return std::unexpected(io_error("failed to create temporary file", temp, errno));
  }
  if (fd < 0) return std::unexpected(io_error("failed to create temporary file", temp, EEXIST));
  Fd guard(fd);
  if (const int err = fill_new_file(guard, content, mode); err != 0) {
    ::unlink(temp.c_str());
    return std::unexpected(io_error("failed to write temporary file", temp, err));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(io_error("failed to replace", target, err));
  }
  if (const int err = sync_folder(folder); err != 0) {
    return std::unexpected(io_error("replaced the file but failed to sync its folder", folder, err));
  }
  return {};
}

std::expected<void, Error> create_file_exclusive(const fs::path& path, std::string_view content, mode_t mode) {
  // O_EXCL with O_CREAT refuses any existing name, a symbolic link included.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(io_error("failed to create", path, errno));
  Fd guard(fd);
  if (const int err = fill_new_file(guard, content, mode); err != 0) {
    ::unlink(path.c_str());
    return std::unexpected(io_error("failed to write", path, err));
  }
  if (const int err = sync_folder(folder_of(path)); err != 0) {
    return std::unexpected(io_error("created the file but failed to sync its folder", folder_of(path), err));
  }
  return {};
}

std::expected<void, Error> create_private_directories(const fs::path& path) {
  fs::path prefix;
  for (const fs::path& component : path) {
    prefix /= component;
    if (component == "/" || component.empty()) continue;
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    if (errno != EEXIST) return std::unexpected(io_error("failed to create folder", prefix, errno));
    struct stat info {};
    if (::stat(prefix.c_str(), &info) != 0) return std::unexpected(io_error("failed to inspect", prefix, errno));
    if (!S_ISDIR(info.st_mode)) return std::unexpected(io_error("failed to create folder", prefix, ENOTDIR));
  }
  return {};
}

std::expected<std::string, Error> read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error("failed to open", path, errno));
  Fd guard(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(io_error("failed to inspect", path, errno));
  if (S_ISDIR(info.st_mode)) return std::unexpected(io_error("failed to read", path, EISDIR));
  std::string out;
  if (info.st_size > 0) out.reserve(static_cast<std::size_t>(info.st_size));
  std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error("failed to read", path, errno));
    }
    if (n == 0) break;
    out.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace platform::base
