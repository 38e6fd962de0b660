#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/async/clock.hpp"
#include "platform/async/task.hpp"
#include "platform/aws/http_request.hpp"
#include "platform/aws/http_response.hpp"

namespace platform::aws {

// Limits and hooks of one transmission.
struct TransferOptions {
  std::optional<std::chrono::milliseconds> attempt_timeout;
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> read_timeout;
  // The end of the whole call on the runtime's clock: reaching it abandons
  // the transmission with TransportErrorKind::deadline.
  std::optional<async::TimePoint> deadline;
  // When set, the response body goes here piece by piece instead of into
  // HttpResponse::body (large downloads).
  std::function<void(std::string_view)> body_sink;
  // Bytes sent and received so far, called from the transport's thread.
  std::function<void(std::uint64_t sent, std::uint64_t received)> progress;
};

enum class TransportErrorKind {
  connect_timeout,  // no connection within the connect time-out
  read_timeout,     // the peer went silent for the read time-out
  attempt_timeout,  // the attempt time-out passed
  deadline,         // TransferOptions::deadline passed
  io,               // connection refused or dropped, name not resolved, TLS failure
  user,             // the request itself cannot be sent (bad URL, option)
  other,
};

struct TransportError {
  TransportErrorKind kind = TransportErrorKind::other;
  std::string text;  // the connection layer's words; never a header or body
};

using TransportResult = std::expected<HttpResponse, TransportError>;

// Sends one request and returns the complete response. Abandoning the
// returned task (destroying its frame) stops the transmission; a connection
// left half-read is closed, never reused.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  virtual async::Task<TransportResult> send(HttpRequest request, TransferOptions options) = 0;
};

}  // namespace platform::aws
