// The shared state behind every copy of a client: the request queue and
// the per-request readers of the answers (asio inside the library).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <asio/awaitable.hpp>

#include "codec.hpp"
#include "sqlwire/client.hpp"
#include "sqlwire/connection.hpp"
#include "sqlwire/error.hpp"
#include "sqlwire/statement.hpp"
#include "sqlwire/types.hpp"

namespace sqlwire::detail {
class ResponseChannel;
}  // namespace sqlwire::detail

namespace sqlwire::client {

using NoticeHandler = std::function<void(Notice)>;

// Reads one request's answer, message by message. A server ErrorResponse is
// held back until the request's ReadyForQuery has been read, so the
// transaction status is current when the caller sees the error. With a
// notice handler, each notice of the answer goes to it when the reader
// reaches it, before the message after it is returned.
class Responses {
 public:
  Responses(std::shared_ptr<detail::ResponseChannel> receiver, std::shared_ptr<std::atomic<std::uint8_t>> status,
            std::shared_ptr<const NoticeHandler> notices = nullptr);
  Responses(Responses&&) noexcept;
  Responses& operator=(Responses&&) noexcept;
  // Dropping the reader lets the driver skip the rest of the answer.
  ~Responses();

  // The next message, or an error. Cancelling the wait yields an io error
  // with asio::error::operation_aborted.
  asio::awaitable<std::expected<codec::Message, Error>> next();
  // The next message if one is at hand without waiting; nothing otherwise.
  std::optional<std::expected<codec::Message, Error>> poll();
  // Waits until poll() may have something; false when cancelled.
  asio::awaitable<bool> wait();

  // Absent until this request's own ReadyForQuery has been read.
  std::optional<TransactionStatus> ready_status() const { return ready_status_; }
  // Where the batches arrive; null once the reader has been moved from.
  const std::shared_ptr<detail::ResponseChannel>& channel() const { return receiver_; }

 private:
  std::deque<codec::Message> held_;
  codec::BackendMessages current_;
  std::shared_ptr<std::atomic<std::uint8_t>> status_;
  std::shared_ptr<detail::ResponseChannel> receiver_;
  std::shared_ptr<const NoticeHandler> notices_;
  std::optional<Error> pending_error_;
  std::optional<TransactionStatus> ready_status_;
};

struct CachedTypeInfo {
  std::unordered_map<Oid, Type> types;
  std::optional<Statement> typeinfo;
  std::optional<Statement> typeinfo_composite;
  std::optional<Statement> typeinfo_enum;
};

// The state every copy of a client shares.
class InnerClient : public std::enable_shared_from_this<InnerClient> {
 public:
  InnerClient(std::unique_ptr<detail::RequestSender> sender, TransactionStatus initial);
  ~InnerClient();

  // Runs `encode` on the connection's reusable buffer under its lock and
  // returns the bytes it wrote as one frozen block (or its failure).
  template <class Encode>
  std::expected<codec::FrontendMessage, Error> with_buf(Encode&& encode) {
    std::lock_guard lock(buffer_mutex_);
    buffer_.clear();
    std::expected<void, Error> r = encode(buffer_);
    if (!r) {
      buffer_.clear();
      return std::unexpected(std::move(r.error()));
    }
    codec::FrontendMessage message{Bytes::copy_of(buffer_)};
    buffer_.clear();
    return message;
  }

  // Queues one request; "connection closed" when the driver is gone.
  std::expected<Responses, Error> send(codec::FrontendMessage messages);
  // Queues messages that belong to the request being answered (they end it
  // or add to it) and get no answer of their own.
  std::expected<void, Error> send_within_request(codec::FrontendMessage messages);
  bool is_closed() const;
  TransactionStatus transaction_status() const;
  // From the next request on, its notices go to `handler` (see Responses).
  void set_notice_handler(NoticeHandler handler);

  std::optional<Statement> typeinfo();
  std::optional<Statement> typeinfo_composite();
  std::optional<Statement> typeinfo_enum();
  void set_typeinfo(const Statement& statement);
  void set_typeinfo_composite(const Statement& statement);
  void set_typeinfo_enum(const Statement& statement);
  std::optional<Type> type_(Oid oid);
  void set_type(Oid oid, const Type& type);

 private:
  std::shared_ptr<std::atomic<std::uint8_t>> status_;
  std::unique_ptr<detail::RequestSender> sender_;
  std::mutex notice_handler_mutex_;
  std::shared_ptr<const NoticeHandler> notice_handler_;
  std::mutex cached_typeinfo_mutex_;
  CachedTypeInfo cached_typeinfo_;
  std::mutex buffer_mutex_;
  std::string buffer_;
};

}  // namespace sqlwire::client

namespace sqlwire::statement {

// Queues Close (statement) and Sync for `name` without waiting for the answer.
void close_on_server(client::InnerClient& client, std::string_view name);

}  // namespace sqlwire::statement
