/*
 * Checks ids and source names, and writes files so that a target path shows either its old content
 * or the complete new one. StagedFile::write puts the bytes in a temporary file beside the target;
 * commit then syncs, closes and renames it over the target. The descriptor doubles as the
 * ownership mark: while it is not negative, the destructor closes and unlinks the temporary file,
 * so a staged file dropped before commit leaves the target untouched.
 */
#include "corvabel/sql_results/fs_util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "platform/base/random.hpp"

namespace corvabel::sql_results::fs_util {

std::expected<void, SqlResultError> validate_result_id(std::string_view id) {
  if (id.size() != 36) return std::unexpected(SqlResultError::invalid_id());
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    // Accepts the 8-4-4-4-12 form in lowercase hex only; uppercase digits are refused, and no
    // version digit is checked.
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    const bool ok = hyphen_place ? c == '-' : ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    if (!ok) return std::unexpected(SqlResultError::invalid_id());
  }
  return {};
}

std::expected<void, SqlResultError> validate_source(std::string_view source) {
  bool ok = !source.empty() && source.size() <= 64;
  for (char c : source) {
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-');
  }
  if (!ok) return std::unexpected(SqlResultError::invalid_source(std::string(source)));
  return {};
}

StagedFile::StagedFile(std::filesystem::path temp, std::filesystem::path target, int fd) noexcept
    : temp_(std::move(temp)), target_(std::move(target)), fd_(fd) {}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : temp_(std::move(other.temp_)), target_(std::move(other.target_)), fd_(std::exchange(other.fd_, -1)) {}

StagedFile::~StagedFile() {
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(temp_.c_str());
}

std::expected<StagedFile, SqlResultError> StagedFile::write(const std::filesystem::path& target,
                                                            std::string_view bytes) {
  const auto name = target.filename();
  if (name.empty() || name == "." || name == "..") return std::unexpected(SqlResultError::io_text("missing file name"));
  std::string hex = platform::base::uuid_v4();
  std::erase(hex, '-');
  // Same folder as the target, so the rename in commit stays within one file system.
  auto temp = target.parent_path() / (name.string() + "." + hex + ".tmp");

  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(SqlResultError::io(errno));
  // From here each early return cleans up through the destructor, which runs after errno has been
  // read.
  StagedFile staged(std::move(temp), target, fd);
  // The mode is exact whatever the umask.
  if (::fchmod(fd, 0600) != 0) return std::unexpected(SqlResultError::io(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SqlResultError::io(errno));
    }
    // A write may take fewer bytes than asked: with 10 to write and 4 taken, the next call sends 6
    // from offset 4.
    done += static_cast<std::size_t>(n);
  }
  // Only a request to start writing: a sync of another file of the same
  // folder that follows then carries this file's blocks in the same journal
  // commit, and this file's own sync finds them written.
  (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  return staged;
}

std::expected<void, SqlResultError> StagedFile::commit() && {
  // Disarms the destructor, so each failure path below must close and unlink for itself.
  const int fd = std::exchange(fd_, -1);
  const auto fail = [&](int error) -> std::expected<void, SqlResultError> {
    ::unlink(temp_.c_str());
    return std::unexpected(SqlResultError::io(error));
  };
  if (fd < 0) return std::unexpected(SqlResultError::io(EBADF));
  // The content must reach the disk before the rename, or a crash could leave the target name on
  // incomplete data.
  if (::fsync(fd) != 0) {
    // Saved because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return fail(e);
  }
  if (::close(fd) != 0) return fail(errno);
  if (::rename(temp_.c_str(), target_.c_str()) != 0) return fail(errno);
  return {};
}

std::expected<void, SqlResultError> write_private_file_atomically(const std::filesystem::path& target,
                                                                  std::string_view bytes) {
  auto staged = StagedFile::write(target, bytes);
  if (!staged) return std::unexpected(staged.error());
  return std::move(*staged).commit();
}

}  // namespace corvabel::sql_results::fs_util
