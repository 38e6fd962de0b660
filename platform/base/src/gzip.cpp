#include "platform/base/gzip.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

namespace platform::base {

struct GzipFileWriter::State {
  int fd = -1;
  z_stream stream{};
  bool deflating = false;

  ~State() {
    if (deflating) deflateEnd(&stream);
    if (fd >= 0) ::close(fd);
  }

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
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  return adopt(fd);
}

std::expected<GzipFileWriter, std::string> GzipFileWriter::adopt(int fd) {
  auto state = std::make_unique<State>();
  state->fd = fd;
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
  state_->deflating = false;
  const int fd = state_->fd;
  state_->fd = -1;
  if (::close(fd) != 0 && pumped) return std::unexpected(std::string(std::strerror(errno)));
  return pumped;
}

}  // namespace platform::base

namespace platform::base {

struct GzipReader::State {
  std::unique_ptr<ByteReader> inner;
  std::unique_ptr<unsigned char[]> input = std::make_unique<unsigned char[]>(input_buffer_size);
  z_stream stream{};
  bool inflating = false;
  // Between members (or before the first): the next byte starts a member,
  // and the end of the input there is the end of the stream.
  bool between_members = true;
  bool done = false;
  std::optional<std::string> failure;

  ~State() {
    if (inflating) inflateEnd(&stream);
  }

  // Refills the input when it is used up; false at the end of the input.
  std::expected<bool, std::string> fill() {
    if (stream.avail_in > 0) return true;
    auto got = inner->read(reinterpret_cast<char*>(input.get()), input_buffer_size);
    if (!got) return std::unexpected(std::move(got.error()));
    stream.next_in = input.get();
    stream.avail_in = static_cast<uInt>(*got);
    return *got > 0;
  }
};

GzipReader::GzipReader(std::unique_ptr<ByteReader> inner) : state_(std::make_unique<State>()) {
  state_->inner = std::move(inner);
}
GzipReader::GzipReader(GzipReader&&) noexcept = default;
GzipReader::~GzipReader() = default;

std::expected<std::size_t, std::string> GzipReader::read(char* buffer, std::size_t size) {
  State& s = *state_;
  if (s.failure) return std::unexpected(*s.failure);
  auto fail = [&](std::string text) -> std::expected<std::size_t, std::string> {
    s.failure = text;
    return std::unexpected(std::move(text));
  };
  if (s.done || size == 0) return 0;
  s.stream.next_out = reinterpret_cast<Bytef*>(buffer);
  s.stream.avail_out = static_cast<uInt>(std::min<std::size_t>(size, 1U << 30));
  const uInt wanted = s.stream.avail_out;
  while (s.stream.avail_out == wanted) {
    auto more = s.fill();
    if (!more) return fail(std::move(more.error()));
    if (!*more) {
      if (s.between_members) {
        s.done = true;
        break;
      }
      return fail("unexpected end of file inside gzip data");
    }
    if (s.between_members) {
      if (!s.inflating) {
        // 15 + 16: gzip wrapper only.
        if (inflateInit2(&s.stream, 15 + 16) != Z_OK) return fail("gzip decoder could not be started");
        s.inflating = true;
      } else if (inflateReset(&s.stream) != Z_OK) {
        return fail("gzip decoder could not be reset");
      }
      s.between_members = false;
    }
    const int rc = inflate(&s.stream, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      s.between_members = true;
    } else if (rc == Z_BUF_ERROR) {
      // No progress possible with this input: more is needed (fill() above).
      continue;
    } else if (rc != Z_OK) {
      const std::string detail = s.stream.msg != nullptr ? s.stream.msg : "corrupt gzip data";
      return fail("invalid gzip data: " + detail);
    }
  }
  return static_cast<std::size_t>(wanted - s.stream.avail_out);
}

}  // namespace platform::base
