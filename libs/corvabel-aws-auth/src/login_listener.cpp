#include "corvabel/aws_auth/login/listener.hpp"

#include <openssl/crypto.h>

#include <memory>
#include <system_error>
#include <tuple>
#include <utility>

#include <asio/write.hpp>

#include <corvabel/aws_auth/login/protocol.hpp>
#include <platform/async/asio_call.hpp>
#include <platform/async/timeout.hpp>
#include <platform/base/utf.hpp>

namespace corvabel::aws_auth::login {
namespace login_listener_detail {

namespace async = platform::async;
using asio::ip::tcp;
using platform::base::SecretString;

// The bytes of one request head; they may hold an authorization code, so
// they are wiped when dropped. The size is fixed up front: a growing buffer
// would leave unwiped copies behind.
class HeadBuffer {
 public:
  HeadBuffer() : bytes_(std::make_unique<char[]>(kCallbackHeadLimit)) {}
  HeadBuffer(const HeadBuffer&) = delete;
  HeadBuffer& operator=(const HeadBuffer&) = delete;
  ~HeadBuffer() { wipe(); }

  char* data() noexcept { return bytes_.get(); }
  void wipe() noexcept { OPENSSL_cleanse(bytes_.get(), kCallbackHeadLimit); }

 private:
  std::unique_ptr<char[]> bytes_;
};

// Reads until the head's empty line and gives the head's length. Reads come
// in blocks, but never past the byte limit, and only the bytes up to the
// first empty line count: the outcome is that of reading byte by byte.
async::Task<std::expected<std::size_t, LoginError>> read_callback_request_head(tcp::socket& socket,
                                                                               HeadBuffer& buffer) {
  std::size_t size = 0;
  while (true) {
    char* const into = buffer.data() + size;
    const std::size_t room = kCallbackHeadLimit - size;
    auto read = async::asio_call<std::error_code, std::size_t>(
        [&socket, into, room](auto handler) { socket.async_read_some(asio::buffer(into, room), std::move(handler)); },
        [&socket] {
          std::error_code ignored;
          socket.cancel(ignored);
        });
    auto [error, count] = co_await std::move(read);
    if (error || count == 0) co_return std::unexpected(LoginError::InvalidCallback);
    // A terminator not found before may straddle the old end.
    const std::size_t from = size >= 3 ? size - 3 : 0;
    size += count;
    const std::string_view seen(buffer.data(), size);
    if (const auto end = seen.find("\r\n\r\n", from); end != std::string_view::npos) co_return end + 4;
    if (size >= kCallbackHeadLimit) co_return std::unexpected(LoginError::InvalidCallback);
  }
}

async::Task<void> write_callback_answer(tcp::socket& socket, std::string_view answer) {
  auto write = async::asio_call<std::error_code, std::size_t>(
      [&socket, answer](auto handler) { asio::async_write(socket, asio::buffer(answer), std::move(handler)); },
      [&socket] {
        std::error_code ignored;
        socket.cancel(ignored);
      });
  (void)co_await std::move(write);
}

// One connection: read the head, answer, close.
async::Task<std::expected<SecretString, LoginError>> serve_callback_connection(tcp::socket& socket,
                                                                               std::string_view expected_state) {
  std::expected<SecretString, LoginError> outcome = std::unexpected(LoginError::InvalidCallback);
  {
    HeadBuffer buffer;
    auto reading = async::timeout(kCallbackHeadTime, read_callback_request_head(socket, buffer));
    auto head = co_await std::move(reading);
    if (head && *head) outcome = read_callback_head(std::string_view(buffer.data(), **head), expected_state);
  }
  const std::string_view answer = outcome ? kCallbackAccepted : kCallbackRefused;
  auto writing = async::timeout(kCallbackWriteTime, write_callback_answer(socket, answer));
  (void)co_await std::move(writing);
  std::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
  co_return outcome;
}

// Closes the listener however the serving ends (a dropped task included).
class CloseListenerOnExit {
 public:
  explicit CloseListenerOnExit(tcp::acceptor& listener) noexcept : listener_(listener) {}
  CloseListenerOnExit(const CloseListenerOnExit&) = delete;
  CloseListenerOnExit& operator=(const CloseListenerOnExit&) = delete;
  ~CloseListenerOnExit() {
    std::error_code ignored;
    listener_.close(ignored);
  }

 private:
  tcp::acceptor& listener_;
};

}  // namespace login_listener_detail

std::expected<platform::base::SecretString, LoginError> read_callback_head(std::string_view head,
                                                                           std::string_view expected_state) {
  if (!platform::base::is_valid_utf8(head)) return std::unexpected(LoginError::InvalidCallback);
  std::string_view line = head.substr(0, head.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  constexpr std::string_view kMethod = "GET ";
  constexpr std::string_view kVersion = " HTTP/1.1";
  if (line.size() < kMethod.size() + kVersion.size() || !line.starts_with(kMethod) || !line.ends_with(kVersion)) {
    return std::unexpected(LoginError::InvalidCallback);
  }
  return parse_callback(line.substr(kMethod.size(), line.size() - kMethod.size() - kVersion.size()), expected_state);
}

platform::async::Task<std::expected<platform::base::SecretString, LoginError>> receive_callback(
    asio::ip::tcp::acceptor listener, std::string expected_state, RefusalReporter report) {
  namespace detail = login_listener_detail;
  detail::CloseListenerOnExit closer(listener);
  while (true) {
    asio::ip::tcp::socket socket(listener.get_executor());
    auto accept = platform::async::asio_call<std::error_code>(
        [&listener, &socket](auto handler) { listener.async_accept(socket, std::move(handler)); },
        [&listener] {
          std::error_code ignored;
          listener.cancel(ignored);
        });
    auto [accept_error] = co_await std::move(accept);
    if (accept_error) co_return std::unexpected(LoginError::CallbackUnavailable);
    auto serving = detail::serve_callback_connection(socket, expected_state);
    auto outcome = co_await std::move(serving);
    if (outcome) co_return std::move(*outcome);
    if (outcome.error() == LoginError::Denied) co_return std::unexpected(LoginError::Denied);
    if (report) report(outcome.error());
  }
}

}  // namespace corvabel::aws_auth::login
