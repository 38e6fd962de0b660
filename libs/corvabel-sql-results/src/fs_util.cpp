#include "corvabel/sql_results/fs_util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/base/random.hpp"

namespace corvabel::sql_results::fs_util {

std::expected<void, SqlResultError> validate_result_id(std::string_view id) {
  if (id.size() != 36) return std::unexpected(SqlResultError::invalid_id());
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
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

std::expected<void, SqlResultError> write_private_file_atomically(const std::filesystem::path& target,
                                                                  std::string_view bytes) {
  const auto name = target.filename();
  if (name.empty() || name == "." || name == "..") return std::unexpected(SqlResultError::io_text("missing file name"));
  std::string hex = platform::base::uuid_v4();
  std::erase(hex, '-');
  const auto temp = target.parent_path() / (name.string() + "." + hex + ".tmp");

  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(SqlResultError::io(errno));
  auto fail = [&](int error) -> std::expected<void, SqlResultError> {
    ::unlink(temp.c_str());
    return std::unexpected(SqlResultError::io(error));
  };
  // The mode is exact whatever the umask.
  if (::fchmod(fd, 0600) != 0) {
    const int e = errno;
    ::close(fd);
    return fail(e);
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return fail(e);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    return fail(e);
  }
  if (::close(fd) != 0) return fail(errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
  return {};
}

}  // namespace corvabel::sql_results::fs_util
