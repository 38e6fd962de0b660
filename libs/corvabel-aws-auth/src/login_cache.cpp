#include "corvabel/aws_auth/login/cache.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <platform/base/file.hpp>

namespace corvabel::aws_auth::login::cache {

std::expected<void, platform::base::Error> atomic_write_file(const std::filesystem::path& directory,
                                                             std::string_view file_name, std::string_view bytes) {
  if (auto made = platform::base::create_private_directories(directory); !made) return std::unexpected(made.error());
  // An existing folder may be group- or world-readable; the tokens must not be.
  if (::chmod(directory.c_str(), 0700) != 0) {
    const int error = errno;
    return std::unexpected(platform::base::Error{
        platform::base::ErrorCode::io,
        "cannot set the permissions of " + directory.string() + ": " + std::strerror(error), error});
  }
  return platform::base::write_file_atomic(directory / file_name, bytes, 0600);
}

}  // namespace corvabel::aws_auth::login::cache
