#pragma once

// One authenticated PostgreSQL session with a DSQL endpoint: how it is
// started on an already encrypted stream (optionally pinning the session's
// time zone and date and interval styles), the state it shares with its
// driver task, the driver task itself, abort and drop, and how the wire
// client's failures and the server's records become the engine's.
//
// A statement is cancelled with PostgreSQL's CancelRequest, sent on a new
// connection to the same server when the connector gave the connection its
// cancel target; giving up on a statement that does not end means aborting
// the whole connection, and the server rolls back what the session had not
// committed.

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <corvabel/protocol/dsql/notice.hpp>
#include <platform/async/join_handle.hpp>
#include <platform/async/task.hpp>
#include <platform/async/watch.hpp>
#include <platform/aws/secret_scrubber.hpp>
#include <sqlwire/client.hpp>
#include <sqlwire/connection.hpp>
#include <sqlwire/error.hpp>
#include <sqlwire/stream.hpp>

#include "corvabel/dsql/api.hpp"
#include "corvabel/dsql/decode/session_format.hpp"
#include "corvabel/dsql/error_context.hpp"
#include "corvabel/dsql/errors.hpp"
#include "corvabel/dsql/transport/connect.hpp"

namespace corvabel::dsql::script {
struct Statement;
}

namespace corvabel::dsql::session {

using protocol::dsql::DsqlNotice;

namespace physical_detail {
struct Exchange;
}

// The pinned session formats, sent as one batch in one Query message.
inline constexpr std::string_view kPinnedFormatBatch =
    "SET TIME ZONE 'UTC'; SET DateStyle = 'ISO'; SET IntervalStyle = 'iso_8601'";
static_assert(kPinnedFormatBatch.size() == 74);

// What start_physical needs besides the stream. The texts are borrowed for
// the duration of the start.
struct StartupParams {
  std::optional<std::string_view> options;  // the "options" start-up parameter
  std::chrono::nanoseconds startup_limit{std::chrono::seconds(60)};
  std::string_view user;
  std::string_view database = "postgres";
  std::string_view application_name;
  std::optional<std::string_view> password;  // the connection's IAM token
  bool pin_formats = false;
};

// The state a connection shares with its driver task. Each field has its own
// lock; no two are held at once and none across a suspension.
class Shared {
 public:
  // `secrets`: what the connection sent that the server must not be able to
  // put back into a message (its IAM token).
  explicit Shared(platform::aws::SecretScrubber secrets = {});

  [[nodiscard]] const platform::aws::SecretScrubber& secrets() const noexcept { return secrets_; }

  // Keeps the notice for the statement's outcome and hands it at once to
  // the running statement's sink, if one listens.
  void push_notice(DsqlNotice notice);
  // The notices since the last take, in arrival order, as a NoticeList
  // keeps them.
  [[nodiscard]] KeptNotices take_notices();
  // The sink that hears the notices of the statement operation under way
  // (none between operations). Notices arrive on that operation's task.
  void listen(RowSink* sink) noexcept { listener_.store(sink, std::memory_order_release); }

  // Replaces the stored format only when the driver's differs.
  void publish_format(const sqlwire::Connection& driver);
  [[nodiscard]] decode::SessionFormat format() const;

  void set_lost(std::string reason);
  [[nodiscard]] std::optional<std::string> lost() const;

  [[nodiscard]] bool closed() const { return closed_.borrow(); }
  // A receiver that wakes when `closed` becomes true.
  [[nodiscard]] platform::async::WatchReceiver<bool> subscribe_closed() const { return closed_.subscribe(); }

 private:
  friend class CloseGuard;
  void mark_closed();

  const platform::aws::SecretScrubber secrets_;
  platform::async::WatchSender<bool> closed_;
  mutable std::mutex notices_mutex_;
  NoticeList notices_;
  std::atomic<RowSink*> listener_{nullptr};
  mutable std::mutex format_mutex_;
  decode::SessionFormat format_;
  mutable std::mutex lost_mutex_;
  std::optional<std::string> lost_;
};

// Sets `closed` when dropped, however the driver task ends (finished,
// failed, aborted, or dropped before it first ran). A moved-from guard does
// nothing.
class CloseGuard {
 public:
  explicit CloseGuard(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  ~CloseGuard() {
    if (shared_) shared_->mark_closed();
  }
  CloseGuard(CloseGuard&& other) noexcept = default;
  CloseGuard& operator=(CloseGuard&&) = delete;
  CloseGuard(const CloseGuard&) = delete;
  CloseGuard& operator=(const CloseGuard&) = delete;

 private:
  std::shared_ptr<Shared> shared_;
};

// The driver's "TimeZone", "DateStyle" and "IntervalStyle" as reported.
[[nodiscard]] decode::SessionFormat format_of(const sqlwire::Connection& driver);
// Checks that the server took over the pinned values (an Internal error
// names the first that differs; an unreported one is logged and skipped).
[[nodiscard]] std::expected<void, DsqlError> confirm_pinned_formats(const decode::SessionFormat& format);

// The server's record and notice with `secrets` removed from every text: a
// server may quote the password it was sent (the connection's IAM token).
[[nodiscard]] DbError db_error_from_driver(const sqlwire::DbError& record,
                                           const platform::aws::SecretScrubber& secrets);
[[nodiscard]] DsqlNotice notice_from_driver(const sqlwire::DbError& record,
                                            const platform::aws::SecretScrubber& secrets);
// The wire error's display text: its kind's text, then ": " and its cause.
[[nodiscard]] std::string wire_error_text(const sqlwire::Error& error);
// The engine error of a failure while starting, without `secrets`.
[[nodiscard]] DsqlError startup_error(const sqlwire::Error& error, const platform::aws::SecretScrubber& secrets);

// The driver task's body: polls the wire client's driver until it ends,
// keeping the format current, and records why it ended. (Statements' notices
// come through their readers; see start_physical.)
// `closed` is set when the task ends or is dropped, even before it first ran.
platform::async::Task<void> drive(sqlwire::Connection driver, std::shared_ptr<Shared> shared);

// An open connection: the client handle, the driver task and the shared
// state. Dropping it aborts the driver task, which closes the socket without
// waiting for the server.
//
// Each statement operation reads its answer to the request's ReadyForQuery,
// handing columns and rows to the sink as they arrive (values as optional
// texts, one row at a time) and keeping only counts. Notices gathered by the
// driver are taken at the start (and dropped), at each statement's
// completion, at the end and at a failure.
class PgConnection final : public PhysicalConnection {
 public:
  PgConnection(sqlwire::Client client, platform::async::JoinHandle<void> driver, std::shared_ptr<Shared> shared);
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;
  ~PgConnection() override;

  [[nodiscard]] const sqlwire::Client& client() const noexcept { return client_; }
  [[nodiscard]] const std::shared_ptr<Shared>& shared() const noexcept { return shared_; }

  // A script holding COPY ... FROM STDIN anywhere is refused before anything
  // is sent; otherwise the text goes to the server unchanged.
  platform::async::Task<StatementsResult> simple_query(std::string text, ErrorContext context, RowSink& sink) override;
  // Each line of the output (without its line feed) is one row of the single
  // "copy" column.
  platform::async::Task<StatementResult> copy_out(std::string text, ErrorContext context, RowSink& sink) override;
  platform::async::Task<StatementResult> query_params(std::string text, std::vector<Param> params, ErrorContext context,
                                                      RowSink& sink) override;
  // An empty query; no time limit of its own, so every caller bounds it.
  platform::async::Task<std::expected<void, DsqlError>> ping() override;

  // Where request_cancel sends the CancelRequest; set by the connector
  // before the connection is shared. Without it request_cancel answers false.
  void set_cancel_target(transport::CancelTarget target) { cancel_target_ = std::move(target); }
  platform::async::Task<bool> request_cancel() override;
  [[nodiscard]] std::optional<std::int32_t> backend_pid() const override {
    if (client_.process_id() == 0) return std::nullopt;
    return client_.process_id();
  }

  // Marks the connection aborted and stops its driver at once; sends
  // nothing to the server and does not wait.
  void abort() override;
  [[nodiscard]] bool aborted() const noexcept { return aborted_.load(std::memory_order_acquire); }
  // Aborted, closed by its driver, or reported closed by the wire client.
  [[nodiscard]] bool is_closed() const override;
  // Returns once the driver has ended.
  platform::async::Task<void> wait_closed() override;
  [[nodiscard]] sqlwire::TransactionStatus transaction_status() const override { return client_.transaction_status(); }
  [[nodiscard]] decode::SessionFormat session_format() const override { return shared_->format(); }

  // The engine error of a failed statement or ping.
  [[nodiscard]] DsqlError map_error(const sqlwire::Error& error, ErrorContext context) const;

 private:
  // The failure of a statement operation; `hint` is the status of the
  // request's ReadyForQuery when it was read.
  StatementError fail(const sqlwire::Error& error, ErrorContext context, physical_detail::Exchange& exchange,
                      std::optional<TransactionStatus> hint) const;

  sqlwire::Client client_;
  platform::async::JoinHandle<void> driver_;
  std::shared_ptr<Shared> shared_;
  std::atomic<bool> aborted_{false};
  std::optional<transport::CancelTarget> cancel_target_;
};

using PgConnectionPtr = std::shared_ptr<PgConnection>;

// Runs the start-up and authentication on `stream` under
// `params.startup_limit`, pins and confirms the formats when asked, then
// spawns the driver task on the current runtime.
platform::async::Task<std::expected<PgConnectionPtr, DsqlError>> start_physical(
    std::unique_ptr<sqlwire::ByteStream> stream, StartupParams params);

// The failure returned, without sending anything, for a script holding
// COPY ... FROM STDIN (the session has no data to send and would hang).
[[nodiscard]] StatementError copy_from_stdin_refusal();

// Sends one statement of a split script: its row-limited text when it has
// one, through copy_out for COPY ... TO STDOUT and simple_query otherwise.
// When the server ran the text as several statements, the last outcome is
// returned with the notices of all of them.
platform::async::Task<StatementResult> execute_statement(PhysicalConnection& connection,
                                                         const script::Statement& statement, bool in_transaction,
                                                         RowSink& sink);

}  // namespace corvabel::dsql::session
