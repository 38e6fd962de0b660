// The caller's handle on one connection. It never touches the stream: it
// encodes each request, queues it to the driver and hands back a per-request
// reader of the answer.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "sqlwire/codec.hpp"
#include "sqlwire/error.hpp"
#include "sqlwire/statement.hpp"
#include "sqlwire/types.hpp"

namespace sqlwire::detail {
class RequestSender;
class ResponseChannel;
}  // namespace sqlwire::detail

namespace sqlwire::simple_query {
class SimpleQueryStream;
struct SimpleQueryMessage;
}  // namespace sqlwire::simple_query
namespace sqlwire::query {
class RowStream;
enum class ResultFormat;
}  // namespace sqlwire::query
namespace sqlwire::copy_out {
class CopyOutStream;
}
namespace sqlwire::text_param {
struct TextParam;
}

namespace sqlwire::client {

enum class TransactionStatus { Idle = 0, InTransaction = 1, Failed = 2 };

// Reads one request's answer, message by message. A server ErrorResponse is
// held back until the request's ReadyForQuery has been read, so the
// transaction status is current when the caller sees the error.
class Responses {
 public:
  Responses(std::shared_ptr<detail::ResponseChannel> receiver,
            std::shared_ptr<std::atomic<std::uint8_t>> status);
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

 private:
  std::deque<codec::Message> held_;
  codec::BackendMessages current_;
  std::shared_ptr<std::atomic<std::uint8_t>> status_;
  std::shared_ptr<detail::ResponseChannel> receiver_;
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
  std::mutex cached_typeinfo_mutex_;
  CachedTypeInfo cached_typeinfo_;
  std::mutex buffer_mutex_;
  std::string buffer_;
};

enum class TlsMode { Disable, Prefer };
enum class ChannelBinding { Disable, Prefer };
struct TlsSettings {
  TlsMode mode = TlsMode::Prefer;
  ChannelBinding channel_binding = ChannelBinding::Prefer;
};

class Client {
 public:
  Client(std::unique_ptr<detail::RequestSender> sender, TlsSettings tls, std::int32_t process_id,
         std::int32_t secret_key, TransactionStatus initial);

  // The status letter of the last ReadyForQuery any consumer read.
  TransactionStatus transaction_status() const;
  // True once the driver is gone.
  bool is_closed() const;
  std::int32_t process_id() const { return process_id_; }
  std::int32_t secret_key() const { return secret_key_; }
  const TlsSettings& tls_settings() const { return tls_; }

  // Sends one Query; nothing is read before the stream is polled.
  std::expected<simple_query::SimpleQueryStream, Error> simple_query_raw(std::string_view text) const;
  // All messages of a simple query, in arrival order; the first error ends the read.
  asio::awaitable<std::expected<std::vector<simple_query::SimpleQueryMessage>, Error>> simple_query(
      std::string text) const;
  // Runs one or more statements, discarding rows; completes at ReadyForQuery.
  asio::awaitable<std::expected<void, Error>> batch_execute(std::string text) const;
  // Parse/Bind/Describe/Execute/Sync in one round trip with text parameters.
  asio::awaitable<std::expected<query::RowStream, Error>> query_typed_raw_with_format(
      std::string text, std::vector<std::pair<text_param::TextParam, Type>> params,
      query::ResultFormat format) const;
  // Prepares a named statement ("s" + a process-wide counter).
  asio::awaitable<std::expected<Statement, Error>> prepare(std::string text, std::vector<Type> types = {}) const;
  // Runs one COPY ... TO STDOUT and streams its data chunks.
  asio::awaitable<std::expected<copy_out::CopyOutStream, Error>> copy_out(std::string text) const;

  const std::shared_ptr<InnerClient>& inner() const { return inner_; }

 private:
  std::shared_ptr<InnerClient> inner_;
  TlsSettings tls_;
  std::int32_t process_id_ = 0;
  std::int32_t secret_key_ = 0;
};

}  // namespace sqlwire::client

namespace sqlwire {
using client::Client;
using client::TransactionStatus;
}  // namespace sqlwire
