// The caller's handle on one connection, and the readers of its answers.
// Every call that waits returns a platform::async Task, run on the
// io_context of the runtime that awaits it; the connection's own work
// (asio) stays inside the library. A request is queued to the driver (see
// connection.hpp) when its Task first runs (simple_query_raw: at the call).
// Aborting a Task cancels its wait, and the rest of that answer is skipped:
// the client stays usable.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/async/task.hpp"
#include "sqlwire/connection.hpp"
#include "sqlwire/error.hpp"
#include "sqlwire/row.hpp"
#include "sqlwire/statement.hpp"
#include "sqlwire/types.hpp"

namespace sqlwire::detail {
class RequestSender;
}  // namespace sqlwire::detail

namespace sqlwire::simple_query {
class SimpleQueryStream;
struct RowDescriptionItem {
  Columns columns;
};
struct CommandCompleteItem {
  std::uint64_t rows = 0;
};
struct SimpleQueryMessage {
  std::variant<RowDescriptionItem, SimpleQueryRow, CommandCompleteItem> value;
};
}  // namespace sqlwire::simple_query
namespace sqlwire::query {
class RowStream;
}
namespace sqlwire::copy_out {
class CopyOutStream;
}

namespace sqlwire::client {

using platform::async::Task;

class InnerClient;

enum class TransactionStatus { Idle = 0, InTransaction = 1, Failed = 2 };
enum class ResultFormat { Text = 0, Binary = 1 };

enum class TlsMode { Disable, Prefer };
enum class ChannelBinding { Disable, Prefer };
struct TlsSettings {
  TlsMode mode = TlsMode::Prefer;
  ChannelBinding channel_binding = ChannelBinding::Prefer;
};

// The items of a simple query (one Query message, any number of statements).
class SimpleQueryStream {
 public:
  using Item = std::expected<std::optional<simple_query::SimpleQueryMessage>, Error>;
  explicit SimpleQueryStream(std::shared_ptr<simple_query::SimpleQueryStream> reader);

  // The next item, nothing at the end (after the request's ReadyForQuery),
  // or an error; after an error the stream can still be read to its end.
  Task<Item> next();
  // The same without waiting: nothing when the next message has not arrived.
  std::optional<Item> poll();
  // Until poll() may have something; false when the wait was cancelled.
  Task<bool> wait();

  // The full tag of the latest CommandComplete ("INSERT 0 5").
  const std::optional<std::string>& command_tag() const;
  const simple_query::Columns& columns() const;
  std::optional<TransactionStatus> ready_status() const;

 private:
  std::shared_ptr<simple_query::SimpleQueryStream> reader_;
};

// The rows of an extended query.
class RowStream {
 public:
  using Item = std::expected<std::optional<Row>, Error>;
  explicit RowStream(std::shared_ptr<query::RowStream> reader);

  // The next row, nothing at the end (after ReadyForQuery), or an error.
  Task<Item> next();
  std::optional<Item> poll();

  const std::optional<std::uint64_t>& rows_affected() const;
  const std::optional<std::string>& command_tag() const;
  const Statement& statement() const;
  std::optional<TransactionStatus> ready_status() const;

 private:
  std::shared_ptr<query::RowStream> reader_;
};

// COPY ... TO STDOUT, as the server's CopyData payloads.
class CopyOutStream {
 public:
  explicit CopyOutStream(std::shared_ptr<copy_out::CopyOutStream> reader);

  // The next chunk (one CopyData payload, shared with the received batch),
  // nothing once the request's ReadyForQuery has been read, or an error.
  Task<std::expected<std::optional<Bytes>, Error>> next();
  // The same without waiting: nothing when the next chunk has not arrived.
  std::optional<std::expected<std::optional<Bytes>, Error>> poll();

  const std::optional<std::uint64_t>& rows_affected() const;
  const std::optional<std::string>& command_tag() const;
  std::optional<TransactionStatus> ready_status() const;

 private:
  std::shared_ptr<copy_out::CopyOutStream> reader_;
};

// A text parameter with its declared type; no text is SQL NULL, and the
// type named "unknown" (OID 0) lets the server infer it.
struct TypedText {
  std::optional<std::string> text;
  Type type;
};

class Client {
 public:
  Client(std::unique_ptr<detail::RequestSender> sender, TlsSettings tls, std::int32_t process_id,
         std::int32_t secret_key, TransactionStatus initial);

  // The status letter of the last ReadyForQuery any consumer read.
  TransactionStatus transaction_status() const;
  // True once the driver is gone.
  bool is_closed() const;
  // From the next request on, every notice the server sends while that
  // request is answered goes to `handler` instead of the driver's poller,
  // called by the request's reader in the notice's place among the answer's
  // messages (so a statement's notices are all in before its
  // CommandComplete is read). Notices outside any request still come out of
  // the driver. Copies of this client share the handler.
  void set_notice_handler(std::function<void(Notice)> handler) const;
  std::int32_t process_id() const { return process_id_; }
  std::int32_t secret_key() const { return secret_key_; }
  const TlsSettings& tls_settings() const { return tls_; }

  // Sends one Query; nothing is read before the stream is polled.
  std::expected<SimpleQueryStream, Error> simple_query_raw(std::string_view text) const;
  // All messages of a simple query, in arrival order; the first error ends the read.
  Task<std::expected<std::vector<simple_query::SimpleQueryMessage>, Error>> simple_query(std::string text) const;
  // Runs one or more statements, discarding rows; completes at ReadyForQuery.
  Task<std::expected<void, Error>> batch_execute(std::string text) const;
  // Parse/Bind/Describe/Execute/Sync in one round trip with text parameters.
  Task<std::expected<RowStream, Error>> query_typed(std::string text, std::vector<TypedText> params,
                                                    ResultFormat format) const;
  // Prepares a named statement ("s" + a process-wide counter).
  Task<std::expected<Statement, Error>> prepare(std::string text, std::vector<Type> types = {}) const;
  // Runs one COPY ... TO STDOUT and streams its data chunks; a COPY that
  // reads from the client (FROM STDIN) is refused.
  Task<std::expected<CopyOutStream, Error>> copy_out(std::string text) const;

  // The state every copy of this client shares (the library's own use).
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
using client::CopyOutStream;
using client::ResultFormat;
using client::RowStream;
using client::SimpleQueryStream;
using client::TransactionStatus;
using client::TypedText;
using simple_query::SimpleQueryMessage;
}  // namespace sqlwire
