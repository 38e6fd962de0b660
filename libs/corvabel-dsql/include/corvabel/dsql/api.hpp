#pragma once

// The contracts through which the engine's parts and its users talk: the
// physical connection, the receiver of a statement's rows, the connector,
// the per-statement records of outcome and failure, and the statement
// parameter. Connectors and connections are shared between tasks
// (std::shared_ptr); their waiting operations return platform::async::Task.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <corvabel/protocol/dsql/notice.hpp>
#include <platform/async/task.hpp>
#include <sqlwire/client.hpp>

#include "corvabel/dsql/decode/domain_map.hpp"
#include "corvabel/dsql/decode/session_format.hpp"
#include "corvabel/dsql/error_context.hpp"
#include "corvabel/dsql/errors.hpp"
#include "corvabel/dsql/notices.hpp"

namespace corvabel::dsql {

using protocol::dsql::DsqlNotice;
using sqlwire::client::TransactionStatus;

// The type a parameter is declared with; the server infers it for Unknown.
enum class ParamType : std::uint8_t { Unknown, Text, Int8, Float8, Bool, Numeric, Bytea, Jsonb };

// The PostgreSQL type OID declared for `type` (0 for Unknown).
[[nodiscard]] std::uint32_t param_type_oid(ParamType type) noexcept;

// One statement parameter, sent as text; an absent value is SQL NULL.
struct Param {
  std::optional<std::string> value;
  ParamType param_type = ParamType::Unknown;

  // One Unknown-typed parameter per value, in order.
  [[nodiscard]] static std::vector<Param> unknown_all(std::span<const std::optional<std::string>> values);

  friend bool operator==(const Param&, const Param&) = default;
};

// One statement that completed.
struct StatementOutcome {
  std::optional<std::uint64_t> rows_affected;
  // Kept as a NoticeList keeps them; `notices_omitted` says what was left out.
  std::vector<DsqlNotice> notices;
  std::optional<std::string> command_tag;
  std::optional<std::vector<decode::ColumnSpec>> columns;
  std::chrono::nanoseconds elapsed{0};
  std::uint64_t row_count = 0;
  bool rows_truncated = false;
  TransactionStatus transaction_status = TransactionStatus::Idle;
  std::optional<DsqlOmittedNotices> notices_omitted{};
};

// The failure of a statement. Without a transaction status the server never
// answered (the connection is lost or was aborted) and the connection is
// given up; with one, the connection stays usable.
struct StatementError {
  std::vector<DsqlNotice> notices;
  std::vector<StatementOutcome> completed;
  std::chrono::nanoseconds elapsed{0};
  DsqlError error;
  std::uint64_t rows_received = 0;
  std::optional<TransactionStatus> transaction_status;
  std::optional<DsqlOmittedNotices> notices_omitted{};  // as in StatementOutcome

  // Keeps the error, drops the rest.
  [[nodiscard]] DsqlError into_error() && { return std::move(error); }
};

// Receives the rows of the statements of one operation: `columns` once per
// row-returning statement before its first row, `row` per row until it
// answers true (the rest of that statement's rows are counted, not
// delivered), `statement_end` when the statement completes.
class RowSink {
 public:
  virtual ~RowSink() = default;
  virtual void columns(std::span<const decode::ColumnSpec> columns) = 0;
  // Values in column order; an absent value is NULL. True: stop delivering.
  virtual bool row(std::span<const std::optional<std::string_view>> values) = 0;
  virtual void statement_end() = 0;
  // A notice of the statement, as the server sends it (among its rows);
  // the statement's outcome carries it as well.
  virtual void notice(const DsqlNotice& notice) { (void)notice; }
};

// Keeps every row and the last row-returning statement's columns.
class CollectRows final : public RowSink {
 public:
  std::vector<std::vector<std::optional<std::string>>> rows;
  std::optional<std::vector<decode::ColumnSpec>> columns_kept;

  void columns(std::span<const decode::ColumnSpec> columns) override;
  bool row(std::span<const std::optional<std::string_view>> values) override;
  void statement_end() override {}

  // Each row as (column name, value) pairs; a value beyond the column list
  // gets an empty name.
  [[nodiscard]] std::vector<std::vector<std::pair<std::string, std::optional<std::string>>>> text_rows() const;
};

// Accepts and drops everything; never asks to stop.
class DiscardRows final : public RowSink {
 public:
  void columns(std::span<const decode::ColumnSpec>) override {}
  bool row(std::span<const std::optional<std::string_view>>) override { return false; }
  void statement_end() override {}
};

using StatementsResult = std::expected<std::vector<StatementOutcome>, StatementError>;
using StatementResult = std::expected<StatementOutcome, StatementError>;

// One open connection to a DSQL endpoint. Statement operations are issued
// by one task at a time and use the sink alone until they complete; abort,
// is_closed, transaction_status and session_format may be called from any
// task at any time.
class PhysicalConnection {
 public:
  virtual ~PhysicalConnection() = default;
  // `text` may hold several statements: one outcome per statement.
  virtual platform::async::Task<StatementsResult> simple_query(std::string text, ErrorContext context,
                                                               RowSink& sink) = 0;
  // One COPY ... TO STDOUT statement.
  virtual platform::async::Task<StatementResult> copy_out(std::string text, ErrorContext context, RowSink& sink) = 0;
  // One statement with $n placeholders.
  virtual platform::async::Task<StatementResult> query_params(std::string text, std::vector<Param> params,
                                                              ErrorContext context, RowSink& sink) = 0;
  [[nodiscard]] virtual TransactionStatus transaction_status() const = 0;
  [[nodiscard]] virtual decode::SessionFormat session_format() const = 0;
  // Succeeds when the server answered an empty query.
  virtual platform::async::Task<std::expected<void, DsqlError>> ping() = 0;
  // Asks the server to cancel the statement running on this connection
  // (PostgreSQL's CancelRequest on a connection of its own) and completes
  // once the request was delivered: true then, false when this connection
  // cannot send one or the request failed. The statement itself then ends
  // with SQLSTATE 57014 unless it finished first; the connection stays open.
  virtual platform::async::Task<bool> request_cancel();
  // The server's process id of this session, when it gave one: a session
  // given up while its statement runs is stopped on the server by it.
  [[nodiscard]] virtual std::optional<std::int32_t> backend_pid() const { return std::nullopt; }
  // Stops the driver at once; no cancel request reaches the server.
  virtual void abort() = 0;
  [[nodiscard]] virtual bool is_closed() const = 0;
  virtual platform::async::Task<void> wait_closed() = 0;
};

using PhysicalConnectionPtr = std::shared_ptr<PhysicalConnection>;

// Opens physical connections from the parameters it holds.
class Connector {
 public:
  virtual ~Connector() = default;
  virtual platform::async::Task<std::expected<PhysicalConnectionPtr, DsqlError>> connect() = 0;
};

using ConnectorPtr = std::shared_ptr<Connector>;

// The count of a command tag ("INSERT 0 5" gives 5); none when the tag has
// no count or is not one of COPY, MOVE, MERGE, FETCH, DELETE, UPDATE,
// INSERT, SELECT.
[[nodiscard]] std::optional<std::uint64_t> rows_affected_from_tag(std::string_view tag);

}  // namespace corvabel::dsql
