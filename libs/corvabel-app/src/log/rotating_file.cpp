/*
 * Appends log text to a live file and, when the next line would push it past a byte limit, renames
 * that file to a time-stamped archive and starts a fresh one. write() drives this: it opens the
 * live file if no descriptor is held, cuts the text at line ends and calls rotate(), which
 * renames, reopens through open_live() and then prunes old archives. fd_ and size_ change
 * together, so the limit is checked without asking the file system each time. Nothing here takes a
 * lock, so calls on one object must not overlap.
 */
#include "corvabel/app/log/rotating_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "corvabel/app/log/log_retention.hpp"
#include "platform/base/file.hpp"

namespace corvabel::app::log {
namespace {

namespace fs = std::filesystem;

platform::base::Error io_error(std::string_view what, const fs::path& path, int err) {
  return platform::base::Error{
      platform::base::ErrorCode::io,
      std::string(what) + " " + path.string() + ": " + std::error_code(err, std::generic_category()).message(), err};
}

// "YYYY-MM-DD_HH-MM-SS" in UTC: file-name safe, and text order is time order.
std::string archive_stamp(platform::base::UtcTime time) {
  // The first 19 characters drop the fraction and the zone: "2024-05-01T13:45:10" becomes
  // "2024-05-01_13-45-10".
  std::string stamp = platform::base::format_rfc3339(time).substr(0, 19);
  stamp[10] = '_';
  stamp[13] = '-';
  stamp[16] = '-';
  return stamp;
}

}  // namespace

// live_path_ is built from the members, not from the parameters, which are already moved from;
// directory_ and prefix_ must therefore be declared before it.
RotatingFile::RotatingFile(fs::path directory, std::string prefix, std::uint64_t max_bytes, std::size_t keep)
    : directory_(std::move(directory)),
      prefix_(std::move(prefix)),
      live_path_(directory_ / (prefix_ + ".log")),
      max_bytes_(max_bytes),
      keep_(keep) {}

std::expected<RotatingFile, platform::base::Error> RotatingFile::open(fs::path directory, std::string prefix,
                                                                      std::uint64_t max_bytes, std::size_t keep) {
  // O_CREAT makes the file but not its folders, so these must exist before open_live().
  if (auto made = platform::base::create_private_directories(directory); !made) {
    return std::unexpected(made.error());
  }
  RotatingFile file(std::move(directory), std::move(prefix), max_bytes, keep);
  if (auto opened = file.open_live(); !opened) return std::unexpected(opened.error());
  return file;
}

// The source is left with -1, so its destructor does not close the descriptor that now belongs
// here.
RotatingFile::RotatingFile(RotatingFile&& other) noexcept
    : directory_(std::move(other.directory_)),
      prefix_(std::move(other.prefix_)),
      live_path_(std::move(other.live_path_)),
      max_bytes_(other.max_bytes_),
      keep_(other.keep_),
      fd_(std::exchange(other.fd_, -1)),
      size_(std::exchange(other.size_, 0)) {}

RotatingFile& RotatingFile::operator=(RotatingFile&& other) noexcept {
  if (this != &other) {
    // Closed before it is overwritten, else it would leak; the self check above keeps an object
    // from closing the descriptor it is about to keep.
    if (fd_ >= 0) ::close(fd_);
    directory_ = std::move(other.directory_);
    prefix_ = std::move(other.prefix_);
    live_path_ = std::move(other.live_path_);
    max_bytes_ = other.max_bytes_;
    keep_ = other.keep_;
    fd_ = std::exchange(other.fd_, -1);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

RotatingFile::~RotatingFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, platform::base::Error> RotatingFile::open_live() {
  // O_APPEND puts each write at the current end, O_NOFOLLOW refuses a symbolic link as the last
  // path component, and 0600 counts only when the file is created.
  const int fd = ::open(live_path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(io_error("failed to open log file", live_path_, errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    // close() may change errno, so the cause is saved first.
    const int err = errno;
    ::close(fd);
    return std::unexpected(io_error("failed to inspect log file", live_path_, err));
  }
  // The old descriptor goes only once the new one is open and measured; on failure fd_ and size_
  // stay as they were.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  // An existing file counts with its present length, so text from an earlier run uses up part of
  // the limit.
  size_ = static_cast<std::uint64_t>(info.st_size);
  return {};
}

std::expected<void, platform::base::Error> RotatingFile::rotate(platform::base::UtcTime now) {
  // RENAME_NOREPLACE: an archive of the same second is never overwritten; the
  // next free second is taken instead, which keeps names in time order.
  for (int bump = 0; bump < 3600; ++bump) {
    // If the stamp 13-45-10 is taken, 13-45-11 is tried next, up to 3599 seconds ahead.
    const fs::path archive = directory_ / (prefix_ + "_" + archive_stamp(now + std::chrono::seconds{bump}) + ".log");
    // A rename does not affect open descriptors: fd_ still refers to the archived file until
    // open_live() replaces it.
    if (::renameat2(AT_FDCWD, live_path_.c_str(), AT_FDCWD, archive.c_str(), RENAME_NOREPLACE) == 0) {
      if (auto opened = open_live(); !opened) return opened;
      // A pruning error is returned although the new live file is already in use.
      if (auto pruned = prune_log_archives(directory_, prefix_, keep_); !pruned) {
        return std::unexpected(pruned.error());
      }
      return {};
    }
    if (errno != EEXIST) return std::unexpected(io_error("failed to rotate log file", live_path_, errno));
  }
  return std::unexpected(io_error("failed to rotate log file", live_path_, EEXIST));
}

// An error does not always mean lost text: after a failed rotation the loop goes on writing and
// the last such error is returned at the end. A failed write returns at once and leaves the rest
// of the text unwritten.
std::expected<void, platform::base::Error> RotatingFile::write(std::string_view text, platform::base::UtcTime now) {
  std::expected<void, platform::base::Error> result;
  if (fd_ < 0) {
    if (auto opened = open_live(); !opened) return opened;
  }
  while (!text.empty()) {
    // Take whole lines while they fit; a single line larger than the limit
    // goes alone into a file of its own.
    std::size_t take = 0;
    while (take < text.size()) {
      std::size_t end = text.find('\n', take);
      end = end == std::string_view::npos ? text.size() : end + 1;
      // With a limit of 10, an empty file and lines of 5, 5 and 3 bytes, `end` is 5, 10, then 13:
      // two lines are taken. In the next round 10 + 3 exceeds the limit with take still 0, which
      // asks for a rotation. An oversized line passes only when the file is empty and nothing is
      // taken yet.
      if (size_ + end > max_bytes_ && (size_ > 0 || take > 0)) break;
      take = end;
    }
    if (take == 0) {
      if (auto rotated = rotate(now); !rotated) {
        // Keep writing to the live file rather than lose lines.
        result = std::unexpected(rotated.error());
        // Just one line is taken, so the next one measures the size again and may retry the
        // rotation.
        std::size_t end = text.find('\n');
        take = end == std::string_view::npos ? text.size() : end + 1;
      } else {
        // Measures the same text again, now against the size of the new live file.
        continue;
      }
    }
    std::string_view chunk = text.substr(0, take);
    while (!chunk.empty()) {
      const ssize_t n = ::write(fd_, chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(io_error("failed to write log file", live_path_, errno));
      }
      // A write may be short; the loop goes on with the remainder, and size_ counts only bytes
      // really written.
      chunk.remove_prefix(static_cast<std::size_t>(n));
      size_ += static_cast<std::uint64_t>(n);
    }
    text.remove_prefix(take);
  }
  return result;
}

std::expected<void, platform::base::Error> RotatingFile::sync() {
  // Without an open descriptor there is nothing to sync, which counts as success.
  if (fd_ >= 0 && ::fdatasync(fd_) != 0) return std::unexpected(io_error("failed to sync log file", live_path_, errno));
  return {};
}

}  // namespace corvabel::app::log
