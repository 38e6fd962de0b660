#include "corvabel/aws_auth/login/cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include <platform/base/file.hpp>

namespace corvabel::aws_auth::login::cache {
namespace cache_detail {

platform::base::Error folder_error(const std::filesystem::path& directory, std::string_view why, int error) {
  return platform::base::Error{platform::base::ErrorCode::io,
                               "refusing to write tokens into " + directory.string() + ": " + std::string(why), error};
}

// Makes the folder private when it is ours. A folder reached through a link
// is checked where it leads: one of another user, or a shared sticky folder
// such as /tmp, is left as it is and refused, since others could list or
// replace what we write there. Checked and changed through one descriptor,
// so what was checked is what is changed.
std::expected<void, platform::base::Error> make_private_folder(const std::filesystem::path& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    return std::unexpected(platform::base::Error{
        platform::base::ErrorCode::io, "cannot open " + directory.string() + ": " + std::strerror(error), error});
  }
  struct stat info {};
  int error = 0;
  std::optional<platform::base::Error> refused;
  if (::fstat(fd, &info) != 0) {
    error = errno;
  } else if (info.st_uid != ::geteuid()) {
    refused = folder_error(directory, "the folder belongs to another user", EPERM);
  } else if ((info.st_mode & S_ISVTX) != 0) {
    refused = folder_error(directory, "the folder is a shared (sticky) folder", EPERM);
  } else if ((info.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    error = errno;
  }
  ::close(fd);
  if (refused) return std::unexpected(std::move(*refused));
  if (error != 0) {
    return std::unexpected(platform::base::Error{
        platform::base::ErrorCode::io,
        "cannot set the permissions of " + directory.string() + ": " + std::strerror(error), error});
  }
  return {};
}

}  // namespace cache_detail

std::expected<void, platform::base::Error> atomic_write_file(const std::filesystem::path& directory,
                                                             std::string_view file_name, std::string_view bytes) {
  if (auto made = platform::base::create_private_directories(directory); !made) return std::unexpected(made.error());
  // An existing folder may be group- or world-readable; the tokens must not be.
  if (auto made_private = cache_detail::make_private_folder(directory); !made_private) {
    return std::unexpected(std::move(made_private.error()));
  }
  return platform::base::write_file_atomic(directory / file_name, bytes, 0600);
}

}  // namespace corvabel::aws_auth::login::cache
