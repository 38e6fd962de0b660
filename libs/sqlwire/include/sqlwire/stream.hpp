// The byte stream the client runs over. The caller connects (and encrypts)
// it; the client only reads, writes and closes it.
#pragma once

#include <openssl/ssl.h>

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <memory>
#include <span>
#include <system_error>
#include <type_traits>

#include <asio/any_io_executor.hpp>
#include <asio/associator.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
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

  // Optional, for a transport that can wait for bytes apart from reading
  // them (a plain socket). The driver reads what is already there without
  // waiting and, only when nothing is, waits for the stream to become
  // readable: it goes on with the bytes on its own thread instead of a
  // completed read being handed to another one.
  //
  // What has already arrived, without waiting; asio::error::would_block when
  // nothing has (or the transport cannot read without waiting).
  virtual IoResult try_read_some(std::span<char> buffer) {
    (void)buffer;
    return {asio::error::would_block, 0};
  }
  // Writes what the transport takes at once, without waiting;
  // asio::error::would_block when it takes nothing (or cannot write without
  // waiting). Nothing is left half-done: what it did not take is written
  // later with write_some.
  virtual IoResult try_write_some(std::span<const char> data) {
    (void)data;
    return {asio::error::would_block, 0};
  }
  // Whether the transport can wait for bytes apart from reading them; when
  // it cannot, read_some is used instead of the two calls below.
  virtual bool can_wait_readable() const noexcept { return false; }
  // Until the stream is readable; asio::error::operation_not_supported when
  // the transport cannot tell.
  virtual asio::awaitable<std::error_code> wait_readable() {
    co_return make_error_code(asio::error::operation_not_supported);
  }
  // Asks the transport to report the stream readable only once about
  // `bytes` have arrived, so a long answer is read in fewer, larger pieces
  // (1: from the first byte again); try_read_some still returns fewer. The
  // transport may choose less. The watermark set, 0 when it has no such
  // setting.
  virtual int set_read_low_watermark(int bytes) {
    (void)bytes;
    return 0;
  }
  // Bytes that have arrived and not yet been read (0 when unknown).
  virtual std::size_t readable_bytes() { return 0; }
};

namespace detail {
template <class S>
concept HasAsyncShutdown = requires(S& s) {
  s.async_shutdown(asio::use_awaitable);
};
// A TLS stream over OpenSSL, whose session says how far its closing went.
template <class S>
concept HasSslSession = requires(S& s) {
  { s.native_handle() } -> std::convertible_to<SSL*>;
};
// A completion token that marks its handler as a continuation of the
// handler that started the operation: a read that completes at once (or
// the socket read a TLS record starts with) then runs on this thread once
// the driver has suspended, instead of another thread being woken for it.
// The driver does nothing after starting a read, so nothing waits behind it.
template <class Token>
struct AsContinuation {
  Token token;
};

template <class Handler>
struct ContinuationHandler {
  template <class... Args>
  void operator()(Args&&... args) {
    std::move(handler)(std::forward<Args>(args)...);
  }
  friend bool asio_handler_is_continuation(ContinuationHandler*) { return true; }
  Handler handler;
};

// A socket itself rather than a layer over one (TLS keeps bytes of its own,
// so readiness of the socket under it says nothing about what it can read).
template <class S>
concept IsSocket = requires(S& s, std::error_code& ec) {
  s.non_blocking(true, ec);
  s.available(ec);
  s.async_wait(asio::socket_base::wait_read, asio::use_awaitable);
};
}  // namespace detail

}  // namespace sqlwire

template <class Token, class... Signatures>
struct asio::async_result<sqlwire::detail::AsContinuation<Token>, Signatures...>
    : asio::async_result<Token, Signatures...> {
  template <class Initiation>
  struct Wrapper {
    template <class Handler, class... Args>
    void operator()(Handler&& handler, Args&&... args) {
      std::move(initiation)(sqlwire::detail::ContinuationHandler<std::decay_t<Handler>>{std::forward<Handler>(handler)},
                            std::forward<Args>(args)...);
    }
    Initiation initiation;
  };

  template <class Initiation, class RawToken, class... Args>
  static auto initiate(Initiation&& initiation, RawToken&& token, Args&&... args) {
    return asio::async_result<Token, Signatures...>::initiate(
        Wrapper<std::decay_t<Initiation>>{std::forward<Initiation>(initiation)}, std::move(token.token),
        std::forward<Args>(args)...);
  }
};

template <template <class, class> class Associator, class Handler, class DefaultCandidate>
struct asio::associator<Associator, sqlwire::detail::ContinuationHandler<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const sqlwire::detail::ContinuationHandler<Handler>& h, const DefaultCandidate& c = DefaultCandidate()) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler, c);
  }
};

namespace sqlwire {

// Adapts any asio stream with async_read_some/async_write_some and a
// lowest_layer() socket: a TCP or local socket, or asio::ssl::stream over one.
template <class S>
class StreamAdapter final : public ByteStream {
 public:
  explicit StreamAdapter(S stream) : stream_(std::move(stream)) {}
  asio::any_io_executor get_executor() override { return stream_.get_executor(); }

  asio::awaitable<IoResult> read_some(std::span<char> buffer) override {
    auto [ec, n] = co_await stream_.async_read_some(
        asio::buffer(buffer.data(), buffer.size()),
        detail::AsContinuation<asio::experimental::as_tuple_t<asio::use_awaitable_t<>>>{
            asio::experimental::as_tuple(asio::use_awaitable)});
    co_return IoResult{ec, n};
  }

  asio::awaitable<IoResult> write_some(std::span<const char> data) override {
    auto [ec, n] = co_await stream_.async_write_some(asio::buffer(data.data(), data.size()),
                                                     asio::experimental::as_tuple(asio::use_awaitable));
    co_return IoResult{ec, n};
  }

  asio::awaitable<std::error_code> shutdown() override {
    if constexpr (detail::HasAsyncShutdown<S>) {
      // close_notify is sent, and the server's is not waited for: after
      // Terminate nothing more is read, and the server answers only once its
      // session has ended (or never: one that has read Terminate may close
      // the socket without answering, or keep it open). Marked as received,
      // the shutdown ends once ours is written.
      if constexpr (detail::HasSslSession<S>) {
        SSL* session = stream_.native_handle();
        SSL_set_shutdown(session, SSL_get_shutdown(session) | SSL_RECEIVED_SHUTDOWN);
      }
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

  IoResult try_read_some(std::span<char> buffer) override {
    if constexpr (detail::IsSocket<S>) {
      std::error_code ec;
      if (!make_non_blocking(ec)) return {ec, 0};
      const std::size_t n = stream_.read_some(asio::buffer(buffer.data(), buffer.size()), ec);
      return {ec, n};
    } else {
      return ByteStream::try_read_some(buffer);
    }
  }

  IoResult try_write_some(std::span<const char> data) override {
    if constexpr (detail::IsSocket<S>) {
      std::error_code ec;
      if (!make_non_blocking(ec)) return {ec, 0};
      const std::size_t n = stream_.write_some(asio::buffer(data.data(), data.size()), ec);
      return {ec, n};
    } else {
      return ByteStream::try_write_some(data);
    }
  }

  bool can_wait_readable() const noexcept override { return detail::IsSocket<S>; }

  asio::awaitable<std::error_code> wait_readable() override {
    if constexpr (detail::IsSocket<S>) {
      auto [ec] =
          co_await stream_.async_wait(asio::socket_base::wait_read, asio::experimental::as_tuple(asio::use_awaitable));
      co_return ec;
    } else {
      co_return make_error_code(asio::error::operation_not_supported);
    }
  }

  int set_read_low_watermark(int bytes) override {
    auto& socket = stream_.lowest_layer();
    std::error_code ec;
    // At most a quarter of the receive buffer: a larger watermark makes the
    // kernel grow the buffer and narrow the window to the watermark, so the
    // sender would stop each time until the reader catches up.
    asio::socket_base::receive_buffer_size buffer_size;
    socket.get_option(buffer_size, ec);
    if (ec) return 0;
    const int watermark = std::max(1, std::min(bytes, buffer_size.value() / 4));
    socket.set_option(asio::socket_base::receive_low_watermark(watermark), ec);
    return ec ? 0 : watermark;
  }

  std::size_t readable_bytes() override {
    std::error_code ec;
    const std::size_t n = stream_.lowest_layer().available(ec);
    return ec ? 0 : n;
  }

  S& stream() { return stream_; }

 private:
  // Only the two try_ calls read or write without waiting; asio's own
  // operations keep their behaviour whatever the flag says.
  bool make_non_blocking(std::error_code& ec) {
    if (!non_blocking_) {
      stream_.non_blocking(true, ec);
      if (ec) return false;
      non_blocking_ = true;
    }
    return true;
  }

  S stream_;
  bool non_blocking_ = false;
};

template <class S>
std::unique_ptr<ByteStream> make_stream(S stream) {
  return std::make_unique<StreamAdapter<std::decay_t<S>>>(std::move(stream));
}

}  // namespace sqlwire
