/*
 * Two sources of input bytes and one in-memory sink. Both read_at() versions fill the whole of
 * `out` or return an error, so callers need not handle short reads.
 */
#include "platform/arrow/io.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace platform::arrow {

std::expected<void, Error> BufferOutputStream::write(std::span<const std::uint8_t> bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return {};
}

std::expected<void, Error> BufferInputFile::read_at(std::uint64_t position, std::span<std::uint8_t> out) {
  // Subtracting avoids the wrap that position + size could cause: with 10 bytes, position 8 and 4
  // wanted, 4 > 2 fails.
  if (position > bytes_.size() || out.size() > bytes_.size() - position) {
    return std::unexpected(Error{"read past the end of the input"});
  }
  std::memcpy(out.data(), bytes_.data() + position, out.size());
  return {};
}

std::expected<std::uint64_t, Error> FdInputFile::size() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(Error{fmt::format("fstat failed: {}", std::strerror(errno))});
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<void, Error> FdInputFile::read_at(std::uint64_t position, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // pread may return fewer bytes than asked, so the loop resumes at `done`; zero means the file
    // ended before `out` was full.
    const auto n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(position + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error{fmt::format("read failed: {}", std::strerror(errno))});
    }
    if (n == 0) return std::unexpected(Error{"read past the end of the input"});
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace platform::arrow
