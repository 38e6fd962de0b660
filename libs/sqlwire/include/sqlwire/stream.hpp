// The byte stream the client runs over. The caller connects (and encrypts)
// it; the client only reads, writes and closes it.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <system_error>
#include <type_traits>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/socket_base.hpp>
#include <asio/use_awaitable.hpp>

namespace sqlwire {

struct IoResult {
  std::error_code error;
  std::size_t bytes = 0;
};

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual asio::any_io_executor get_executor() = 0;
  // At least one byte, or an error (asio::error::eof when the peer closed).
  virtual asio::awaitable<IoResult> read_some(std::span<char> buffer) = 0;
  virtual asio::awaitable<IoResult> write_some(std::span<const char> data) = 0;
  // Orderly end: ends the session layer (TLS close_notify) and the sending side.
  virtual asio::awaitable<std::error_code> shutdown() = 0;
  // Closes at once; outstanding operations complete with an error.
  virtual void close() = 0;
};

namespace detail {
template <class S>
concept HasAsyncShutdown = requires(S& s) {
  s.async_shutdown(asio::use_awaitable);
};
}  // namespace detail

// Adapts any asio stream with async_read_some/async_write_some and a
// lowest_layer() socket: a TCP or local socket, or asio::ssl::stream over one.
template <class S>
class StreamAdapter final : public ByteStream {
 public:
  explicit StreamAdapter(S stream) : stream_(std::move(stream)) {}
  asio::any_io_executor get_executor() override { return stream_.get_executor(); }

  asio::awaitable<IoResult> read_some(std::span<char> buffer) override {
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                    asio::experimental::as_tuple(asio::use_awaitable));
    co_return IoResult{ec, n};
  }

  asio::awaitable<IoResult> write_some(std::span<const char> data) override {
    auto [ec, n] = co_await stream_.async_write_some(asio::buffer(data.data(), data.size()),
                                                     asio::experimental::as_tuple(asio::use_awaitable));
    co_return IoResult{ec, n};
  }

  asio::awaitable<std::error_code> shutdown() override {
    if constexpr (detail::HasAsyncShutdown<S>) {
      // close_notify is best effort: a server that has read Terminate may
      // close the socket without answering it.
      auto [ignored_tls] = co_await stream_.async_shutdown(asio::experimental::as_tuple(asio::use_awaitable));
      (void)ignored_tls;
    }
    std::error_code ec;
    stream_.lowest_layer().shutdown(asio::socket_base::shutdown_send, ec);
    co_return ec;
  }

  void close() override {
    std::error_code ignored;
    stream_.lowest_layer().close(ignored);
  }

  S& stream() { return stream_; }

 private:
  S stream_;
};

template <class S>
std::unique_ptr<ByteStream> make_stream(S stream) {
  return std::make_unique<StreamAdapter<std::decay_t<S>>>(std::move(stream));
}

}  // namespace sqlwire
