#include "counting_writer.hpp"

#include <fcntl.h>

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
// How much written data waits before the disk is asked to start on it.
constexpr std::uint64_t kWritebackStep = 8u << 20;
}  // namespace

// The file is synced when the result is finished; the disk is set to work on
// what is written long before, so that the sync waits only for the last few
// megabytes rather than for the whole file at once.
void CountingWriter::written(std::uint64_t file_end) noexcept {
  if (file_end - writeback_to_ < kWritebackStep) return;
  // Only a request to start writing (it waits for nothing): the sync at the
  // end still decides, and a refusal changes nothing.
  (void)::sync_file_range(fd_, static_cast<off_t>(writeback_to_), static_cast<off_t>(file_end - writeback_to_),
                          SYNC_FILE_RANGE_WRITE);
  writeback_to_ = file_end;
}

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
    written(position_ + bytes.size());  // the buffer went just before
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
  if (r) written(position_);  // the position counts buffered bytes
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
