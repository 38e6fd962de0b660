#include "counting_writer.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace corvabel::sql_results::writer {

namespace {
std::expected<void, int> write_all(int fd, const std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const auto n = ::write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}
}  // namespace

std::expected<void, platform::arrow::Error> CountingWriter::write(std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) return std::unexpected(platform::arrow::Error{"the result file is closed"});
  if (capturing_ && captured_ < prefix_.size()) {
    const auto n = std::min(prefix_.size() - captured_, bytes.size());
    std::memcpy(prefix_.data() + captured_, bytes.data(), n);
    captured_ += n;
  }
  if (buffer_.size() + bytes.size() > kBufferSize) {
    if (auto r = flush_buffer(); !r) {
      return std::unexpected(platform::arrow::Error{fmt::format("I/O error: {}", std::strerror(r.error()))});
    }
  }
  if (bytes.size() >= kBufferSize) {
    if (auto r = write_all(fd_, bytes.data(), bytes.size()); !r) {
      return std::unexpected(platform::arrow::Error{fmt::format("I/O error: {}", std::strerror(r.error()))});
    }
  } else {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  }
  position_ += bytes.size();
  return {};
}

std::expected<void, int> CountingWriter::flush_buffer() {
  if (fd_ < 0) return std::unexpected(EBADF);
  if (buffer_.empty()) return {};
  auto r = write_all(fd_, buffer_.data(), buffer_.size());
  buffer_.clear();
  return r;
}

std::expected<void, int> CountingWriter::sync() {
  if (fd_ < 0) return std::unexpected(EBADF);
  if (::fsync(fd_) != 0) return std::unexpected(errno);
  return {};
}

void CountingWriter::close() noexcept {
  if (fd_ < 0) return;
  (void)flush_buffer();
  ::close(fd_);
  fd_ = -1;
}

}  // namespace corvabel::sql_results::writer
