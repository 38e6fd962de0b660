#include "corvabel/aws_auth/login/listener.hpp"

#include <openssl/crypto.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include <asio/write.hpp>

#include <corvabel/aws_auth/login/protocol.hpp>
#include <platform/async/asio_call.hpp>
#include <platform/async/channel.hpp>
#include <platform/async/runtime.hpp>
#include <platform/async/select.hpp>
#include <platform/async/semaphore.hpp>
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

// One connection's request: its head read under its time limit, and what it
// brings (the code, or why it is refused).
async::Task<std::expected<SecretString, LoginError>> read_callback_request(tcp::socket& socket,
                                                                           std::string_view expected_state) {
  HeadBuffer buffer;
  auto reading = async::timeout(kCallbackHeadTime, read_callback_request_head(socket, buffer));
  auto head = co_await std::move(reading);
  if (!head || !*head) co_return std::unexpected(LoginError::InvalidCallback);
  co_return read_callback_head(std::string_view(buffer.data(), **head), expected_state);
}

// The answer to one connection, then its close.
async::Task<void> answer_callback_connection(tcp::socket& socket, bool accepted) {
  const std::string_view answer = accepted ? kCallbackAccepted : kCallbackRefused;
  auto writing = async::timeout(kCallbackWriteTime, write_callback_answer(socket, answer));
  (void)co_await std::move(writing);
  std::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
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

using Outcome = std::expected<SecretString, LoginError>;

// What every connection of one serving shares. Refusals are reported one at
// a time, whichever connection they come from.
struct Serving {
  Serving(std::string state, RefusalReporter reporter)
      : expected_state(std::move(state)), report(std::move(reporter)) {}
  const std::string expected_state;
  std::mutex report_mutex;  // a leaf lock
  RefusalReporter report;
};

// Waits for the next connection and takes it close-on-exec (accept4), so a
// program this process starts never inherits it.
async::Task<std::expected<tcp::socket, std::error_code>> accept_connection(tcp::acceptor& listener) {
  while (true) {
    auto readable = async::asio_call<std::error_code>(
        [&listener](auto handler) { listener.async_wait(tcp::acceptor::wait_read, std::move(handler)); },
        [&listener] {
          std::error_code ignored;
          listener.cancel(ignored);
        });
    auto [wait_error] = co_await std::move(readable);
    if (wait_error) co_return std::unexpected(wait_error);
    const int fd = ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      // The peer gave up before it was taken, or another wake took it.
      if (error == EAGAIN || error == EWOULDBLOCK || error == ECONNABORTED || error == EINTR || error == EPROTO) {
        continue;
      }
      co_return std::unexpected(std::error_code(error, std::generic_category()));
    }
    tcp::socket socket(listener.get_executor());
    std::error_code assign_error;
    socket.assign(tcp::v4(), fd, assign_error);
    if (assign_error) {
      ::close(fd);
      co_return std::unexpected(assign_error);
    }
    co_return std::move(socket);
  }
}

// One connection on its own: its head under its own time limit, its answer;
// a code or a denial goes to the serving once answered (the serving's end
// drops the connections still open), any other refusal is reported before
// its answer goes out, so whoever reads the answer finds the refusal already
// recorded. The permit is held until the connection is closed.
async::Task<void> serve_connection(tcp::socket socket, [[maybe_unused]] async::SemaphorePermit permit,
                                   std::shared_ptr<Serving> serving, async::Sender<Outcome> outcomes) {
  auto reading = read_callback_request(socket, serving->expected_state);
  Outcome outcome = co_await std::move(reading);
  const bool ends_serving = outcome || outcome.error() == LoginError::Denied;
  if (!ends_serving) {
    std::lock_guard lock(serving->report_mutex);
    if (serving->report) serving->report(outcome.error());
  }
  auto answering = answer_callback_connection(socket, outcome.has_value());
  co_await std::move(answering);
  if (ends_serving) (void)outcomes.send(std::move(outcome));
}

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
  namespace async = platform::async;
  detail::CloseListenerOnExit closer(listener);
  std::error_code unblocking;
  listener.non_blocking(true, unblocking);
  if (unblocking) co_return std::unexpected(LoginError::CallbackUnavailable);
  auto serving = std::make_shared<detail::Serving>(std::move(expected_state), std::move(report));
  auto [outcomes_in, outcomes] = async::channel<detail::Outcome>();
  auto slots = std::make_shared<async::Semaphore>(kCallbackConnectionLimit);
  // Declared after the listener's closer: the connections are dropped first.
  std::vector<async::JoinHandle<void>> connections;
  while (true) {
    // A free slot first (further connections wait in the listen queue), then
    // the next connection; an outcome ends the serving at either wait.
    auto waiting_for_slot = async::select(outcomes.recv(), slots->acquire());
    auto slot = co_await std::move(waiting_for_slot);
    if (slot.index() == 0) {
      auto& outcome = std::get<0>(slot);
      if (!outcome) co_return std::unexpected(LoginError::CallbackUnavailable);
      co_return std::move(*outcome);
    }
    auto& permit = std::get<1>(slot);
    if (!permit) co_return std::unexpected(LoginError::CallbackUnavailable);

    auto waiting_for_connection = async::select(outcomes.recv(), detail::accept_connection(listener));
    auto accepted = co_await std::move(waiting_for_connection);
    if (accepted.index() == 0) {
      auto& outcome = std::get<0>(accepted);
      if (!outcome) co_return std::unexpected(LoginError::CallbackUnavailable);
      co_return std::move(*outcome);
    }
    auto& socket = std::get<1>(accepted);
    if (!socket) co_return std::unexpected(LoginError::CallbackUnavailable);
    std::erase_if(connections, [](const async::JoinHandle<void>& connection) { return connection.is_finished(); });
    auto connection = detail::serve_connection(std::move(*socket), std::move(*permit), serving, outcomes_in);
    connections.push_back(async::spawn(std::move(connection)));
  }
}

}  // namespace corvabel::aws_auth::login
