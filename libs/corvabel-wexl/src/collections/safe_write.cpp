#include "corvabel/wexl/collections/safe_write.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <platform/base/byte_reader.hpp>
#include <platform/base/hash.hpp>

#include "bounded_read.hpp"
#include "file_probe.hpp"
#include "parallel.hpp"

namespace corvabel::wexl::collections {
namespace {

// One number per staging attempt of this process; with the process id in the
// name it keeps the staging directories of concurrent saves apart.
std::atomic<std::uint64_t> next_stage{0};

class Fd {
 public:
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const noexcept { return fd_; }
  // Closes now; the errno of a failed close, else 0.
  int close() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Whether link(2) failed because this file system has no hard links, as
// opposed to a refusal that concerns the names or the caller.
bool hard_links_unsupported(int error) { return error == EPERM || error == EOPNOTSUPP || error == ENOSYS; }

}  // namespace

std::string revision(std::string_view bytes) { return platform::base::sha1_hex(bytes); }

namespace detail {

bool opened_below(int fd, const std::filesystem::path& path, const std::filesystem::path& root) {
  std::error_code error;
  std::filesystem::path where = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
  if (error) {
    where = std::filesystem::canonical(path, error);
    struct stat named {};
    struct stat opened {};
    if (error || ::stat(where.c_str(), &named) != 0 || ::fstat(fd, &opened) != 0 || named.st_dev != opened.st_dev ||
        named.st_ino != opened.st_ino) {
      return false;
    }
  }
  return probe::lies_below(where, root);
}

int read_bounded(int fd, std::string& bytes) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return errno;
  if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > kMaxCollectionFileBytes) return kTooLarge;
  bytes.clear();
  bytes.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    const std::size_t room = kMaxCollectionFileBytes + 1 - bytes.size();
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, room));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > kMaxCollectionFileBytes) return kTooLarge;
  }
}

}  // namespace detail

namespace {

// What read_whole answers, beside 0, an errno and detail::kTooLarge, for a
// path that is no regular file and for a file that resolves outside the
// folder it must lie in.
constexpr int kNotRegular = -1;
constexpr int kOutside = -3;
using detail::kTooLarge;

// The whole file into `bytes`; 0, the errno of the failed call, kNotRegular,
// kOutside or kTooLarge. The file is opened without waiting and its type checked on
// the open file, so a FIFO or a device among a collection's files never
// blocks a command; a path holding NUL is refused as invalid input. With
// `root`, the open file must lie below it.
int read_whole(const std::filesystem::path& path, std::string& bytes, const std::filesystem::path* root) {
  auto opened = platform::base::open_regular_file(path);
  if (!opened) {
    switch (opened.error().kind) {
      case platform::base::OpenError::system:
        return opened.error().os_error;
      case platform::base::OpenError::not_regular:
        return kNotRegular;
      case platform::base::OpenError::nul_in_path:
        return EINVAL;
    }
  }
  if (root != nullptr && !detail::opened_below(opened->get(), path, *root)) return kOutside;
  return detail::read_bounded(opened->get(), bytes);
}

StorageError read_error(const std::filesystem::path& path, int error, std::string_view refusal = {}) {
  switch (error) {
    case kNotRegular:
      return StorageError::make(codes::file_error, messages::not_regular_file, path);
    case kTooLarge:
      return StorageError::make(codes::file_error, messages::file_too_large, path);
    case kOutside:
      return StorageError::make(codes::file_error, refusal, path);
    default:
      return StorageError::io(path, error);
  }
}

}  // namespace

StorageResult<std::string> read_bytes(const std::filesystem::path& path) {
  std::string bytes;
  if (const int error = read_whole(path, bytes, nullptr); error != 0) return std::unexpected(read_error(path, error));
  return bytes;
}

StorageResult<std::string> read_bytes(const std::filesystem::path& path, const Confinement& within) {
  std::string bytes;
  if (const int error = read_whole(path, bytes, &within.root); error != 0) {
    return std::unexpected(read_error(path, error, within.refusal));
  }
  return bytes;
}

StorageResult<void> check_revision(const std::filesystem::path& path, const std::optional<std::string>& expected) {
  std::string bytes;
  const int error = read_whole(path, bytes, nullptr);
  if (error == ENOENT && !expected.has_value()) return {};
  // A file too large to be read has no revision anyone holds: a conflict.
  if (error != 0 && error != ENOENT && error != kTooLarge) return std::unexpected(read_error(path, error));
  if (error == 0 && expected.has_value() && revision(bytes) == *expected) return {};
  return std::unexpected(StorageError::make(codes::file_conflict, messages::revision_conflict, path));
}

namespace {

constexpr std::string_view kStagePrefix = ".wexl-stage-";

// An exclusive flock on the directory, held by the returned descriptor; -1
// where it cannot be had (some network file systems refuse flock).
int lock_directory(const std::filesystem::path& directory) noexcept {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    ::close(fd);
    return -1;
  }
  return fd;
}

// The process id of a staging directory's name ".wexl-stage-{pid}-{n}";
// none for any other name.
std::optional<pid_t> staging_owner(std::string_view name) noexcept {
  if (!name.starts_with(kStagePrefix)) return std::nullopt;
  name.remove_prefix(kStagePrefix.size());
  const std::size_t dash = name.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == name.size()) return std::nullopt;
  const auto digits = [](std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  const std::string_view pid = name.substr(0, dash);
  if (!digits(pid) || !digits(name.substr(dash + 1)) || pid.size() > 9) return std::nullopt;
  pid_t owner = 0;
  for (const char c : pid) owner = owner * 10 + (c - '0');
  if (owner <= 0) return std::nullopt;
  return owner;
}

bool process_alive(pid_t pid) noexcept { return ::kill(pid, 0) == 0 || errno == EPERM; }

// Empties and removes the staging directory `name` in `parent_fd`, unless
// it holds anything but files (or its writer still holds it).
void remove_staging(int parent_fd, const char* name) noexcept {
  const int raw = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) return;
  Fd fd(raw);
  // A writer that still holds its lock is alive somewhere, whatever the
  // process id says; a file system without flock leaves the id to decide.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return;
  const int listing_fd = ::dup(fd.get());
  if (listing_fd < 0) return;
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    ::close(listing_fd);
    return;
  }
  std::vector<std::string> files;
  bool only_files = true;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view entry_name = entry->d_name;
    if (entry_name == "." || entry_name == "..") continue;
    struct stat info {};
    if (::fstatat(fd.get(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(info.st_mode)) {
      only_files = false;
      break;
    }
    files.emplace_back(entry_name);
  }
  ::closedir(listing);
  if (!only_files) return;
  for (const std::string& file : files) (void)::unlinkat(fd.get(), file.c_str(), 0);
  (void)::unlinkat(parent_fd, name, AT_REMOVEDIR);
}

}  // namespace

StorageResult<StagingDirectory> StagingDirectory::create(const std::filesystem::path& parent) {
  for (;;) {
    const std::uint64_t n = next_stage.fetch_add(1, std::memory_order_seq_cst);
    std::filesystem::path candidate =
        parent / (std::string(kStagePrefix) + std::to_string(::getpid()) + "-" + std::to_string(n));
    if (::mkdir(candidate.c_str(), 0777) == 0) {
      const int lock_fd = lock_directory(candidate);
      return StagingDirectory(std::move(candidate), lock_fd);
    }
    if (errno != EEXIST) return std::unexpected(StorageError::io(std::move(candidate), errno));
  }
}

StagingDirectory& StagingDirectory::operator=(StagingDirectory&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
    lock_fd_ = std::exchange(other.lock_fd_, -1);
  }
  return *this;
}

StagingDirectory::~StagingDirectory() { remove(); }

void StagingDirectory::remove() noexcept {
  if (!path_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    path_.clear();
  }
  // Released only once the directory is gone, so that a clean-up never
  // finds it unlocked while it still holds anything.
  if (lock_fd_ >= 0) ::close(std::exchange(lock_fd_, -1));
}

void remove_abandoned_staging(const std::filesystem::path& directory) noexcept {
  const int raw = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) return;
  Fd fd(raw);
  const int listing_fd = ::dup(fd.get());
  if (listing_fd < 0) return;
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    ::close(listing_fd);
    return;
  }
  std::vector<std::string> abandoned;
  while (const dirent* entry = ::readdir(listing)) {
    const auto owner = staging_owner(entry->d_name);
    if (owner && !process_alive(*owner)) abandoned.emplace_back(entry->d_name);
  }
  ::closedir(listing);
  for (const std::string& name : abandoned) remove_staging(fd.get(), name.c_str());
}

StorageResult<std::filesystem::path> StagingDirectory::write(std::string_view name, std::string_view bytes) const {
  std::filesystem::path target = path_ / std::string(name);
  const int raw = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (raw < 0) return std::unexpected(StorageError::io(std::move(target), errno));
  Fd fd(raw);
  if (!write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0) {
    return std::unexpected(StorageError::io(std::move(target), errno));
  }
  if (const int error = fd.close(); error != 0) return std::unexpected(StorageError::io(std::move(target), error));
  return target;
}

namespace {

// Syncs and closes every descriptor of `files`. A file system commits one
// sync at a time per caller, and each waits for its own journal commit: run
// from several threads, the syncs of many new files join the same commits,
// so the batch costs a few commits instead of one per file. Every file is
// synced before this returns, whatever fails; the result is the errno of
// the first file (in order) whose sync or close failed, with its index.
std::optional<std::pair<std::size_t, int>> sync_and_close_all(std::deque<Fd>& files) {
  constexpr std::size_t kSyncThreads = 64;
  std::vector<int> errors(files.size(), 0);
  detail::for_each_index(files.size(), kSyncThreads,
                         [&](std::size_t i) { errors[i] = ::fsync(files[i].get()) == 0 ? 0 : errno; });
  std::optional<std::pair<std::size_t, int>> first;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const int closed = files[i].close();
    const int error = errors[i] != 0 ? errors[i] : closed;
    if (error != 0 && !first) first = std::pair(i, error);
  }
  return first;
}

}  // namespace

StorageResult<std::vector<std::filesystem::path>> StagingDirectory::write_batch(
    const std::vector<std::pair<std::string, std::string_view>>& files) const {
  // Few enough open at once to stay far below the descriptor limit (a
  // quarter of it at most); the more are synced together, the fewer
  // journal commits they wait for.
  std::size_t chunk = 256;
  if (struct rlimit limit {}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    chunk = std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur / 4), 16, chunk);
  }
  std::vector<std::filesystem::path> targets;
  targets.reserve(files.size());
  for (std::size_t begin = 0; begin < files.size(); begin += chunk) {
    const std::size_t end = std::min(files.size(), begin + chunk);
    std::deque<Fd> open_files;
    for (std::size_t i = begin; i < end; ++i) {
      std::filesystem::path target = path_ / files[i].first;
      const int raw = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
      if (raw < 0) return std::unexpected(StorageError::io(std::move(target), errno));
      open_files.emplace_back(raw);
      if (!write_all(open_files.back().get(), files[i].second)) {
        return std::unexpected(StorageError::io(std::move(target), errno));
      }
      targets.push_back(std::move(target));
    }
    if (auto failed = sync_and_close_all(open_files)) {
      return std::unexpected(StorageError::io(targets[begin + failed->first], failed->second));
    }
  }
  return targets;
}

namespace detail {

StorageResult<void> promote_by_link(const std::filesystem::path& staged, const std::filesystem::path& destination) {
  if (::link(staged.c_str(), destination.c_str()) == 0) return {};
  const int error = errno;
  if (error == EEXIST) {
    return std::unexpected(StorageError::make(codes::file_conflict, messages::destination_exists, destination));
  }
  return std::unexpected(StorageError::io(destination, error));
}

StorageResult<void> promote_by_exclusive_rename(const std::filesystem::path& staged,
                                                const std::filesystem::path& destination) {
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int error = errno;
  if (error == EEXIST) {
    return std::unexpected(StorageError::make(codes::file_conflict, messages::destination_exists, destination));
  }
  return std::unexpected(StorageError::io(destination, error));
}

}  // namespace detail

StorageResult<void> promote_no_clobber(const std::filesystem::path& staged, const std::filesystem::path& destination) {
  if (::link(staged.c_str(), destination.c_str()) == 0) return {};
  const int error = errno;
  if (error == EEXIST) {
    return std::unexpected(StorageError::make(codes::file_conflict, messages::destination_exists, destination));
  }
  // Some file systems (FAT, some network shares) have no hard links: the
  // staged file is then moved under the destination's name, which the
  // kernel refuses just as atomically when the name is taken.
  if (hard_links_unsupported(error)) return detail::promote_by_exclusive_rename(staged, destination);
  return std::unexpected(StorageError::io(destination, error));
}

StorageResult<bool> promote_or_reuse(const std::filesystem::path& staged, const std::filesystem::path& destination,
                                     std::string_view bytes) {
  auto promoted = promote_no_clobber(staged, destination);
  if (promoted) return true;
  if (promoted.error().code != codes::file_conflict) return std::unexpected(std::move(promoted.error()));
  auto existing = read_bytes(destination);
  if (existing && *existing == bytes) return false;
  return std::unexpected(std::move(promoted.error()));
}

void remove_if_unchanged(const std::filesystem::path& path, std::string_view bytes) noexcept {
  auto existing = read_bytes(path);
  if (!existing || *existing != bytes) return;
  (void)::unlink(path.c_str());
}

StorageResult<void> verify_observed(const std::vector<std::pair<std::filesystem::path, std::string>>& observed) {
  for (const auto& [path, bytes] : observed) {
    auto current = read_bytes(path);
    if (!current || *current != bytes) {
      return std::unexpected(StorageError::make(codes::file_conflict, messages::source_changed, path));
    }
  }
  return {};
}

DirectoryLock::DirectoryLock(const std::filesystem::path& directory) noexcept {
  fd_ = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) return;
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    ::close(fd_);
    fd_ = -1;
    return;
  }
}

DirectoryLock::~DirectoryLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
}

StorageResult<void> sync_directory(const std::filesystem::path& directory) {
  const int raw = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) return std::unexpected(StorageError::io(directory, errno));
  Fd fd(raw);
  if (::fsync(fd.get()) != 0) return std::unexpected(StorageError::io(directory, errno));
  return {};
}

}  // namespace corvabel::wexl::collections
