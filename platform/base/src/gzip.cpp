/*
 * Streams data into a gzip file through zlib. create() opens the file and sets up the compressor,
 * write() feeds it input, and finish() flushes the rest and closes the file; both pass their
 * output through the same pump. A writer dropped without finish() leaves an incomplete gzip file.
 */
#include "platform/base/gzip.hpp"

#include <array>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

namespace platform::base {

// Lives on the heap because zlib keeps a pointer back to its z_stream, so the stream must not move
// when the writer does.
struct GzipFileWriter::State {
  int fd = -1;
  z_stream stream{};
  bool deflating = false;

  ~State() {
    if (deflating) deflateEnd(&stream);
    if (fd >= 0) ::close(fd);
  }

  // Compresses the input set in `stream` and writes out what results. A completely filled buffer
  // may mean more is pending, so the loop runs until some room is left over; with Z_FINISH it also
  // runs until the trailer is out.
  std::expected<void, std::string> pump(int flush) {
    std::array<unsigned char, 64 * 1024> out{};
    int rc = Z_OK;
    do {
      stream.next_out = out.data();
      stream.avail_out = static_cast<uInt>(out.size());
      rc = deflate(&stream, flush);
      if (rc == Z_STREAM_ERROR) return std::unexpected(std::string("gzip compression failed"));
      const std::size_t produced = out.size() - stream.avail_out;
      std::size_t done = 0;
      // write() may take only part of the buffer, so the rest is offered again.
      while (done < produced) {
        const ssize_t n = ::write(fd, out.data() + done, produced - done);
        if (n < 0) {
          if (errno == EINTR) continue;
          return std::unexpected(std::string(std::strerror(errno)));
        }
        done += static_cast<std::size_t>(n);
      }
    } while (stream.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    return {};
  }
};

GzipFileWriter::GzipFileWriter(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
GzipFileWriter::GzipFileWriter(GzipFileWriter&&) noexcept = default;
GzipFileWriter& GzipFileWriter::operator=(GzipFileWriter&&) noexcept = default;
GzipFileWriter::~GzipFileWriter() = default;

std::expected<GzipFileWriter, std::string> GzipFileWriter::create(const std::filesystem::path& path, unsigned mode) {
  auto state = std::make_unique<State>();
  // An existing file is emptied. `mode` counts only when the file is created, and the umask still
  // applies.
  state->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (state->fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  // 15 + 16: a gzip wrapper; zlib's own header has no name and time 0.
  if (deflateInit2(&state->stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::unexpected(std::string("gzip compression failed"));
  }
  state->deflating = true;
  return GzipFileWriter(std::move(state));
}

std::expected<void, std::string> GzipFileWriter::write(std::string_view data) {
  if (!state_ || !state_->deflating) return std::unexpected(std::string("gzip writer is closed"));
  while (!data.empty()) {
    // avail_in is narrower than size_t, so large input goes in pieces of at most 1 GiB: 2.5 GiB
    // takes three rounds.
    const std::size_t chunk = std::min<std::size_t>(data.size(), 1U << 30);
    state_->stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    state_->stream.avail_in = static_cast<uInt>(chunk);
    if (auto pumped = state_->pump(Z_NO_FLUSH); !pumped) return pumped;
    data.remove_prefix(chunk);
  }
  return {};
}

std::expected<void, std::string> GzipFileWriter::finish() {
  if (!state_ || !state_->deflating) return std::unexpected(std::string("gzip writer is closed"));
  state_->stream.next_in = nullptr;
  state_->stream.avail_in = 0;
  auto pumped = state_->pump(Z_FINISH);
  deflateEnd(&state_->stream);
  // Clearing this flag and the descriptor keeps ~State from releasing either twice and makes later
  // calls fail as closed.
  state_->deflating = false;
  const int fd = state_->fd;
  state_->fd = -1;
  // close() can report a late write error. It is returned only if compression succeeded; otherwise
  // the earlier error stands.
  if (::close(fd) != 0 && pumped) return std::unexpected(std::string(std::strerror(errno)));
  return pumped;
}

}  // namespace platform::base
