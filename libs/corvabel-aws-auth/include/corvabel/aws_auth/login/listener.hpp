#pragma once

// The loopback HTTP listener of a browser-mode sign-in: the sign-in service
// redirects the user's browser to it with the authorization code. It is not
// a general HTTP server: it reads one GET request head per connection and
// answers one of two fixed pages with "Connection: close". Connections are
// served side by side (a bounded number at once), each under its own time
// limit, so connections that send nothing cannot hold the browser's back.

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <asio/ip/tcp.hpp>

#include <corvabel/aws_auth/login/error.hpp>
#include <platform/async/task.hpp>
#include <platform/base/secret_string.hpp>

namespace corvabel::aws_auth::login {

// The two answers, sent whole.
inline constexpr std::string_view kCallbackAccepted =
    "HTTP/1.1 200 OK\r\nCache-Control: no-store\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n"
    "Authorization received. Return to Corvabel.";
inline constexpr std::string_view kCallbackRefused =
    "HTTP/1.1 400 Bad Request\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n"
    "Invalid callback. Return to Corvabel.";

// A head whose empty line has not come by this many bytes is refused.
inline constexpr std::size_t kCallbackHeadLimit = 65'537;
inline constexpr std::chrono::seconds kCallbackHeadTime{5};
inline constexpr std::chrono::seconds kCallbackWriteTime{2};
// Connections served at once; later ones wait in the listen queue.
inline constexpr std::size_t kCallbackConnectionLimit = 32;

using RefusalReporter = std::function<void(LoginError)>;

// Serves `listener` until a request brings a code for `expected_state` (the
// code), the user denied the sign-in (`Denied`) or the listener failed
// (`CallbackUnavailable`). Every other request is handed to `report` (never
// two calls at once) and then gets the refused page; serving goes on. The
// listener is closed on return (and when the task is dropped), and the
// connections still open are dropped with it. Accepted connections are
// close-on-exec. The time limits run on the runtime's clock.
[[nodiscard]] platform::async::Task<std::expected<platform::base::SecretString, LoginError>> receive_callback(
    asio::ip::tcp::acceptor listener, std::string expected_state, RefusalReporter report);

// The outcome of one request head as received (exposed for tests): the code,
// or the refusal. `head` must be the complete head, empty line included.
[[nodiscard]] std::expected<platform::base::SecretString, LoginError> read_callback_head(
    std::string_view head, std::string_view expected_state);

}  // namespace corvabel::aws_auth::login
