#include "platform/base/file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/base/hash.hpp"
#include "platform/base/random.hpp"

namespace platform::base {
namespace {

namespace fs = std::filesystem;

Error io_error(std::string_view what, const fs::path& path, int err) {
  std::string message(what);
  message.append(" ")
      .append(path.string())
      .append(": ")
      .append(std::error_code(err, std::generic_category()).message());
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

// Writes, sets the exact mode and syncs `fd`, leaving it open; errno or 0.
int fill_file(Fd& fd, std::string_view content, mode_t mode) {
  if (::fchmod(fd.get(), mode) != 0) return errno;
  if (const int err = write_all(fd.get(), content); err != 0) return err;
  if (::fsync(fd.get()) != 0) return errno;
  return 0;
}

// As fill_file, then closes `fd`; returns errno or 0.
int fill_new_file(Fd& fd, std::string_view content, mode_t mode) {
  if (const int err = fill_file(fd, content, mode); err != 0) return err;
  if (fd.close() != 0) return errno;
  return 0;
}

// Temporary files of an atomic write are named "." + target name + this marker
// + 16 lower-case hex digits. While one has a name its writer holds an
// exclusive flock on it, so one that can be locked belongs to nobody: its
// writer died (a kill or a crash) between naming it and renaming it.
constexpr std::string_view kTempMarker = ".tmp-";
constexpr std::size_t kTempSuffixLength = 16;

bool is_temp_name(std::string_view name) {
  if (name.size() < 2 + kTempMarker.size() + kTempSuffixLength || name.front() != '.') return false;
  const std::string_view suffix = name.substr(name.size() - kTempSuffixLength);
  const std::string_view marker = name.substr(name.size() - kTempSuffixLength - kTempMarker.size(), kTempMarker.size());
  return marker == kTempMarker && suffix.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Removes the orphaned temporary files of atomic writes in `folder`.
void remove_stale_temporaries(const fs::path& folder) {
  const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return;
  Fd guard(dir_fd);
  remove_unlocked_files(dir_fd, is_temp_name);
}

std::expected<std::string, Error> temp_name(const std::string& prefix) {
  std::array<std::byte, kTempSuffixLength / 2> noise{};
  if (auto ok = random_bytes(noise); !ok) return std::unexpected(ok.error());
  return prefix + hex_encode(std::string_view(reinterpret_cast<const char*>(noise.data()), noise.size()));
}

// Gives the unnamed file `fd` (opened with O_TMPFILE) the name `temp`.
int link_unnamed(int fd, const fs::path& temp) {
  if (::linkat(fd, "", AT_FDCWD, temp.c_str(), AT_EMPTY_PATH) == 0) return 0;
  // AT_EMPTY_PATH needs a capability most processes lack; the descriptor's
  // /proc entry works for anyone.
  if (errno != ENOENT && errno != EPERM) return errno;
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  return errno;
}

// One attempt of write_file_atomic. The content is written to a file without
// a name where the file system allows it (O_TMPFILE), so a crash while it is
// written leaves nothing behind; the file gets a fresh name only once it is
// complete (link() cannot replace an existing name), and that name is renamed
// over the target. Elsewhere (or when `allow_unnamed` is false) a named
// temporary file is used from the start. `err` receives the errno of a
// failure; `naming_failed` says that an unnamed file could not be given a name.
std::expected<void, Error> replace_once(const fs::path& folder, const std::string& prefix, const fs::path& target,
                                        std::string_view content, mode_t mode, bool allow_unnamed, int& err,
                                        bool& naming_failed) {
  auto fail = [&err](std::string_view what, const fs::path& path, int code) {
    err = code;
    return std::unexpected(io_error(what, path, code));
  };
  fs::path temp;
  int raw = allow_unnamed ? ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode) : -1;
  const bool unnamed = raw >= 0;
  if (unnamed) {
    // Locked before it has a name, so the clean-up never takes it for stale.
    if (::flock(raw, LOCK_EX) != 0) {
      const int code = errno;
      ::close(raw);
      return fail("failed to lock temporary file", folder, code);
    }
  } else {
    for (int attempt = 0; attempt < 8 && raw < 0; ++attempt) {
      auto name = temp_name(prefix);
      if (!name) return std::unexpected(name.error());
      temp = folder / *name;
      raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
      if (raw < 0 && errno != EEXIST) return fail("failed to create temporary file", temp, errno);
    }
    if (raw < 0) return fail("failed to create temporary file", temp, EEXIST);
    if (::flock(raw, LOCK_EX) != 0) {
      const int code = errno;
      ::close(raw);
      ::unlink(temp.c_str());
      return fail("failed to lock temporary file", temp, code);
    }
  }
  Fd fd(raw);
  const fs::path& shown = unnamed ? folder : temp;
  if (const int code = fill_file(fd, content, mode); code != 0) {
    if (!unnamed) ::unlink(temp.c_str());
    return fail("failed to write temporary file", shown, code);
  }
  if (unnamed) {
    int code = EEXIST;
    for (int attempt = 0; attempt < 8 && code == EEXIST; ++attempt) {
      auto name = temp_name(prefix);
      if (!name) return std::unexpected(name.error());
      temp = folder / *name;
      code = link_unnamed(fd.get(), temp);
    }
    if (code != 0) {
      naming_failed = true;
      return fail("failed to name temporary file", temp, code);
    }
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int code = errno;
    ::unlink(temp.c_str());
    return fail("failed to replace", target, code);
  }
  if (fd.close() != 0) return fail("replaced the file but failed to close it", target, errno);
  if (const int code = sync_folder(folder); code != 0) {
    return fail("replaced the file but failed to sync its folder", folder, code);
  }
  return {};
}

}  // namespace

void remove_unlocked_files(int folder_fd, const std::function<bool(std::string_view)>& is_candidate) noexcept {
  // A description of its own, so that the caller's offset stays as it was.
  const int listing_fd = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return;
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    ::close(listing_fd);
    return;
  }
  std::vector<std::string> candidates;
  while (const dirent* entry = ::readdir(listing)) {
    if (is_candidate(entry->d_name)) candidates.emplace_back(entry->d_name);
  }
  ::closedir(listing);
  for (const std::string& name : candidates) {
    // Write access where the file allows it: where flock is emulated by
    // record locks (NFS), an exclusive lock needs it.
    int fd = ::openat(folder_fd, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno == EACCES)
      fd = ::openat(folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    Fd guard(fd);
    struct stat opened {};
    struct stat named {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) continue;
    int locked;
    while ((locked = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {}
    if (locked != 0) continue;  // a live writer's, or a file system without flock
    // Unlink only the file that was locked, not one that took its name since.
    if (::fstatat(folder_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) (void)::unlinkat(folder_fd, name.c_str(), 0);
  }
}

std::expected<void, Error> write_file_atomic(const fs::path& target, std::string_view content, mode_t mode) {
  if (!target.has_filename()) {
    return std::unexpected(Error{ErrorCode::invalid_input, "cannot replace a path without a file name", 0});
  }
  const fs::path folder = folder_of(target);
  remove_stale_temporaries(folder);
  const std::string prefix = "." + target.filename().string() + std::string(kTempMarker);
  // A temporary name vanishes when a concurrent clean-up mistook it for a
  // stale one in the instant before its writer locked it; write it again.
  // An unnamed file that cannot be named (no /proc, say) falls back to a
  // named one.
  bool allow_unnamed = true;
  for (int attempt = 0;; ++attempt) {
    int err = 0;
    bool naming_failed = false;
    auto written = replace_once(folder, prefix, target, content, mode, allow_unnamed, err, naming_failed);
    if (written || attempt == 3) return written;
    if (naming_failed && allow_unnamed) {
      allow_unnamed = false;
    } else if (err != ENOENT) {
      return written;
    }
  }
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
    if (::mkdir(prefix.c_str(), 0700) == 0) {
      // The umask may have taken bits away; the folder is ours, set it exactly.
      if (::chmod(prefix.c_str(), 0700) != 0) return std::unexpected(io_error("failed to set mode of", prefix, errno));
      continue;
    }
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
