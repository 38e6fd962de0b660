#include "corvabel/app/unique_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "platform/base/random.hpp"
#include "platform/base/utf.hpp"

namespace corvabel::app {
namespace unique_file_detail {

std::string failure(int error) { return "Failed to write file: " + std::string(std::strerror(error)); }

// The name part as UTF-8 text, or `fallback` when it is empty or not UTF-8.
std::string utf8_or(const std::filesystem::path& part, std::string_view fallback) {
  const std::string& text = part.native();
  if (text.empty() || !platform::base::is_valid_utf8(text)) return std::string(fallback);
  return text;
}

// Closes a descriptor on every path out; removes the temporary name, if the
// file got one, unless it was handed on.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (!name.empty()) ::unlink(name.c_str());
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
  std::filesystem::path name;  // empty while the file has none
};

// A new file in `folder` for the content: without a name where the file
// system allows it (O_TMPFILE), else under a hidden temporary name. errno or 0.
int open_temp(const std::filesystem::path& folder, TempFile& file) {
  file.fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
  if (file.fd >= 0) return 0;
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::filesystem::path name = folder / (".corvabel-save-" + platform::base::uuid_v4() + ".part");
    file.fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (file.fd >= 0) {
      file.name = std::move(name);
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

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

// Gives the complete file `candidate` as its name; EEXIST when the name is
// taken (nothing is ever replaced), else errno or 0.
int give_name(TempFile& file, const std::filesystem::path& candidate) {
  if (file.name.empty()) {
    // linkat never replaces a name; AT_EMPTY_PATH needs a capability most
    // processes lack, the descriptor's /proc entry works for anyone.
    if (::linkat(file.fd, "", AT_FDCWD, candidate.c_str(), AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT && errno != EPERM) return errno;
    const std::string self = "/proc/self/fd/" + std::to_string(file.fd);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    return errno;
  }
  if (::renameat2(AT_FDCWD, file.name.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0) {
    file.name.clear();
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // No RENAME_NOREPLACE here: a hard link does not replace either.
  if (::link(file.name.c_str(), candidate.c_str()) != 0) return errno;
  return 0;  // the temporary name goes with the TempFile
}

}  // namespace unique_file_detail

std::expected<std::filesystem::path, std::string> write_unique_file(const std::filesystem::path& path,
                                                                    const UniqueFileWriter& write,
                                                                    std::string_view failure_prefix) {
  namespace detail = unique_file_detail;
  const auto failure = [failure_prefix](int error) {
    return std::string(failure_prefix) + std::string(std::strerror(error));
  };
  const std::string stem = detail::utf8_or(path.stem(), "download");
  std::string extension = detail::utf8_or(path.extension(), "");
  if (!extension.empty()) extension.erase(0, 1);  // the full stop
  if (extension.empty()) extension = "json";
  const std::filesystem::path parent = path.parent_path();
  if (parent.empty()) return std::unexpected(std::string("Invalid directory"));

  detail::TempFile file;
  if (const int error = detail::open_temp(parent, file); error != 0) return std::unexpected(failure(error));
  if (auto written = write(file.fd); !written) return std::unexpected(std::move(written.error()));
  // Synced first, so the name never stands for less than the whole content.
  if (::fsync(file.fd) != 0) return std::unexpected(failure(errno));

  std::filesystem::path candidate = path;
  for (std::int32_t counter = 0;;) {
    const int error = detail::give_name(file, candidate);
    if (error == 0) break;
    if (error == EINTR) continue;
    if (error != EEXIST) return std::unexpected(failure(error));
    if (counter == std::numeric_limits<std::int32_t>::max()) return std::unexpected(failure(EEXIST));
    ++counter;
    candidate = parent / fmt::format("{}_{}.{}", stem, counter, extension);
  }
  // The content is synced already; the file is complete under its name.
  return candidate;
}

std::expected<std::filesystem::path, std::string> write_unique_file(const std::filesystem::path& path,
                                                                    std::string_view content) {
  return write_unique_file(path, [content](int fd) -> std::expected<void, std::string> {
    if (const int error = unique_file_detail::write_all(fd, content); error != 0) {
      return std::unexpected(unique_file_detail::failure(error));
    }
    return {};
  });
}

}  // namespace corvabel::app
