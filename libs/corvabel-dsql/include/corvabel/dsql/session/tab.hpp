#pragma once

// The DSQL session of one SQL editor tab. It owns at most one live
// connection (`current`) and one spare (`standby`), the session settings the
// user changed (re-applied on every new connection), the notices that tell
// the user what a replaced connection cost them, and the published status.
// Before each run the connection is prepared (discarded when closed or too
// old, renewed near the end of its life, pinged after a sleep, settings
// restored, reconnected); in the background a maintenance task renews an
// idle connection before the server's one-hour limit, a watcher per
// connection notices a closed transport, and a long statement opens a
// standby.
//
// Locks. `Shared::mutex` (blocking) guards `Inner`; it is held only for short
// steps and never across a suspension, so status, cancel and close are never
// held up by the network. `run_slot` (asynchronous, FIFO) gives one run or
// one background renewal the use of the connection. Order: the run slot is
// always obtained before `mutex`, never while holding it.
//
// Generations. `close_all` (close, edit or deletion of the saved connection)
// raises `generation` and sends it on `generation_tx`; work that began under
// an older generation never installs anything, and the background waits
// race `superseded` so they stop at once. After every wait, code that
// changes the tab identifies its connection again by `serial`.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <corvabel/protocol/dsql/session.hpp>
#include <platform/async/clock.hpp>
#include <platform/async/join_handle.hpp>
#include <platform/async/mutex.hpp>
#include <platform/async/notify.hpp>
#include <platform/async/task.hpp>
#include <platform/async/watch.hpp>

#include "corvabel/dsql/api.hpp"
#include "corvabel/dsql/errors.hpp"
#include "corvabel/dsql/session/clock.hpp"
#include "corvabel/dsql/settings/session_settings.hpp"
#include "corvabel/dsql/settings/settings_values.hpp"
#include "corvabel/dsql/table/apply.hpp"

namespace corvabel::dsql::script {
struct Statement;
struct StatementClass;
}  // namespace corvabel::dsql::script

namespace corvabel::dsql::session::tab {

inline constexpr std::string_view kTabLogTarget = "corvabel_dsql::session::tab";

using protocol::dsql::DsqlSessionNotice;
using protocol::dsql::DsqlSessionNoticeKind;
using protocol::dsql::DsqlSessionState;

// The tab's time limits; the defaults are what every editor tab uses.
struct TabTimings {
  // A statement still running after this long opens a standby; none: never.
  std::optional<std::chrono::nanoseconds> standby_after = std::chrono::seconds(2);
  // A connection this old is discarded before a run.
  std::chrono::nanoseconds max_age = std::chrono::seconds(3600);
  // Before a run, an idle connection with less life left is renewed first.
  std::chrono::nanoseconds renew_margin = std::chrono::seconds(300);
  // Each connection's renewal deadline is this minus a random jitter.
  std::chrono::nanoseconds renew_age = std::chrono::seconds(3300);
  std::chrono::nanoseconds renew_jitter = std::chrono::seconds(120);
  // Wall idle time beyond the monotonic one by more than this: ping first.
  std::chrono::nanoseconds sleep_gap = std::chrono::seconds(30);
  // Wall idle time this long or longer: ping first.
  std::chrono::nanoseconds idle_ping_after = std::chrono::seconds(900);
  std::chrono::nanoseconds ping_timeout = std::chrono::seconds(10);
  // Pause of background renewal after it failed.
  std::chrono::nanoseconds renew_retry_after = std::chrono::seconds(60);
  // A transport failure this close to `max_age` is the server's time limit.
  std::chrono::nanoseconds limit_margin = std::chrono::seconds(60);
  // Limit of reading a connection's settings and of restoring them.
  std::chrono::nanoseconds settings_timeout = std::chrono::seconds(30);
  // How long a cancelled statement is given to end after the server was
  // asked to cancel it, before its connection is abandoned.
  std::chrono::nanoseconds cancel_wait = std::chrono::seconds(3);
};

// The cancel handle of one run; copies share the flag.
class RunControl {
 public:
  RunControl();
  // Sets the flag, then wakes every task waiting in `cancelled`.
  void cancel() const;
  [[nodiscard]] bool is_cancelled() const;
  // Completes once the flag is set. It registers as a waiter before it
  // looks at the flag, so a cancel in between is never missed.
  [[nodiscard]] platform::async::Task<void> cancelled() const;

  friend bool operator==(const RunControl& a, const RunControl& b) { return a.state_ == b.state_; }

 private:
  struct State {
    std::atomic<bool> flag{false};
    platform::async::Notify notify;
  };
  std::shared_ptr<State> state_;
};

// One open connection of the tab with its bookkeeping. Move-only; dropping
// it aborts the connection at once (no cancel request, no graceful close).
struct Live {
  std::optional<settings::SettingsValues> baseline;
  std::chrono::nanoseconds renew_deadline{0};
  std::chrono::nanoseconds last_used_mono{0};
  PhysicalConnectionPtr connection;
  std::uint64_t serial = 0;
  std::uint64_t generation = 0;
  WallTime opened_at;
  WallTime last_used_at;
  bool restore_pending = false;
  bool has_prepared = false;
  // A statement of the tab created temporary objects on this connection.
  bool has_temporary = false;
  TransactionStatus transaction_status = TransactionStatus::Idle;

  Live() = default;
  Live(Live&&) noexcept = default;
  Live& operator=(Live&& other) noexcept;
  Live(const Live&) = delete;
  Live& operator=(const Live&) = delete;
  ~Live();

  // Wall time since the opening; zero when the clock went back.
  [[nodiscard]] std::chrono::nanoseconds age(WallTime now) const;
  // Open and younger than its renewal deadline.
  [[nodiscard]] bool usable(WallTime now) const;
  void touch(const Clock& clock);
  // After a sleep (wall idle beyond monotonic idle by more than
  // `sleep_gap`) or a long idle time (at least `idle_ping_after`).
  [[nodiscard]] bool needs_ping(WallTime now, std::chrono::nanoseconds mono, const TabTimings& timings) const;
};

// A connection given up (the tab closed, or its saved connection edited or
// deleted) while a run's statement was on it: it stays open until that
// statement ends after the run's cancel, so the cancel request reaches the
// server and the statement does not go on there after the session is gone.
struct Retiring {
  Live live;
  ConnectorPtr connector;  // the one it was opened with, for stopping it
};

// The tab's state behind `Shared::mutex`.
struct Inner {
  std::optional<Live> current;
  std::optional<Live> standby;
  std::optional<Retiring> retiring;
  std::vector<DsqlSessionNotice> notices;  // oldest first
  std::uint64_t in_flight_serial = 0;
  // The context of the statement a run has sent and not yet finished.
  std::optional<ErrorContext> in_flight_kind;
  ConnectorPtr connector;
  std::map<std::string, std::string> captured_settings;
  std::optional<RunControl> active_run;
  std::uint64_t last_serial = 0;
  std::uint64_t generation = 0;
  std::optional<WallTime> transaction_started_at;
  std::optional<WallTime> renew_retry_at;
  bool standby_opening = false;
  bool settings_touched = false;
  // A statement of the run ran code of the user's (a DO block, a CALL, a
  // function) that may have changed settings as a SET does; they are read
  // once, at the run's end.
  bool settings_maybe_touched = false;
  bool terminated = false;  // closed or deleted for good
  bool renewal_pending = false;
  bool has_connected = false;  // set for good when the first connection goes live
  DsqlSessionState state = DsqlSessionState::closed;

  void push_notice(DsqlSessionNoticeKind kind, std::string message, WallTime at);
  // Notices for a connection given up with `in_flight` in flight on it.
  void record_loss(const Live& live, WallTime at, std::optional<ErrorContext> in_flight);
  // The settings a run may have changed and nobody read were lost with the
  // connection: says so.
  void note_unsaved_settings(WallTime at);
  // Takes the retiring connection out when `serial` is its serial.
  [[nodiscard]] std::optional<Retiring> take_retiring(std::uint64_t serial);
  // Drops `current` and promotes a usable standby (or leaves `closed`).
  void replace_current(WallTime now, bool restore_pending);
  // The error of work that began under `generation`, if the tab moved on.
  [[nodiscard]] std::optional<DsqlError> stale(std::uint64_t generation) const;
  // `closed` without a connection, else from its transaction status.
  void settle_state();
};

// The tab's status as published.
struct SessionStatus {
  std::vector<DsqlSessionNotice> notices;
  decode::SessionFormat format;
  std::map<std::string, std::string> settings;
  std::optional<WallTime> transaction_started_at;
  std::optional<WallTime> connected_at;
  // Whether the tab has ever had a live connection. A follower of the status
  // sees only the latest value: a connection opened and lost before it reads
  // leaves no `connected_at`, only this.
  bool has_connected = false;
  DsqlSessionState state = DsqlSessionState::closed;

  friend bool operator==(const SessionStatus&, const SessionStatus&) = default;

  [[nodiscard]] protocol::dsql::DsqlSessionStatus to_protocol(std::string tab_id, std::string connection_id,
                                                              std::optional<std::string> run_id) const;
};

// RFC 3339 in UTC with "+00:00", fractional seconds only when not zero.
[[nodiscard]] std::string notice_time(WallTime at);

// A connection's settable parameters; callers bound it in time.
platform::async::Task<std::expected<settings::SettingsValues, StatementError>> read_settings(
    PhysicalConnectionPtr connection);

// What a renewal produced.
struct Superseded {};
using RenewOutcome = std::variant<Live, DsqlError, Superseded>;

// The stop on the server of a statement whose session was given up.
struct AbandonedStop {
  ConnectorPtr connector;
  std::int32_t pid = 0;
  std::uint64_t generation = 0;
};

// One per tab; held by the handles, the run guards and the background tasks
// that must finish (the maintenance task and the watchers hold it weakly).
class Shared : public std::enable_shared_from_this<Shared> {
 public:
  Shared(ConnectorPtr connector, std::shared_ptr<const Clock> clock, TabTimings timings);

  [[nodiscard]] std::unique_lock<std::mutex> lock() const { return std::unique_lock(mutex_); }
  // Sends the status only when it differs from the last one sent.
  void publish(const Inner& inner);
  [[nodiscard]] SessionStatus status_of(const Inner& inner) const;
  [[nodiscard]] static DsqlError closed_error();
  // Raises the generation, cancels the active run, gives up both
  // connections (with loss notices when asked); `closed`, not published.
  void close_all(Inner& inner, bool report_loss);
  [[nodiscard]] bool renewal_due(const Inner& inner, WallTime now) const;

  // Opens, reads the baseline, draws the deadline and starts the watcher;
  // the caller installs the result or drops it.
  platform::async::Task<std::expected<Live, DsqlError>> open_connection(std::uint64_t generation);
  void watch_transport(const Live& live);
  // Completes once the generation differs from `generation`.
  platform::async::Task<void> superseded(std::uint64_t generation);
  // The candidate (or a new connection) with the captured settings restored.
  // The caller holds the run slot.
  platform::async::Task<RenewOutcome> renew_locked(std::optional<Live> candidate, std::uint64_t generation);
  // Opens a standby in the background unless one is usable or opening.
  void start_standby();
  // The current connection was given up with work the server had not
  // finished on it (a statement that ran on past its cancel, a settings read
  // that never answered; `why` says which, and what went with it): notes
  // that the session was replaced (the caller holds the lock) and answers
  // the stop to start, none when the work can't be found on the server
  // (also noted).
  [[nodiscard]] std::optional<AbandonedStop> note_abandoned(Inner& inner, const PhysicalConnection& connection,
                                                            WallTime now, std::string why);
  // The stop of the work on `connection` through `connector` (the one the
  // connection came from); none when the server gave no process id.
  [[nodiscard]] static std::optional<AbandonedStop> stop_for(const PhysicalConnection& connection,
                                                             ConnectorPtr connector, std::uint64_t generation);
  // Ends that statement on the server in the background, through a
  // connection of its own; a failure is noted.
  void stop_abandoned(AbandonedStop stop);
  // Re-applies the captured settings; rejected ones are dropped with a notice.
  platform::async::Task<std::expected<void, DsqlError>> restore_unbounded(PhysicalConnectionPtr connection);
  // `restore_unbounded` within `settings_timeout`.
  platform::async::Task<std::expected<void, DsqlError>> restore(PhysicalConnectionPtr connection);
  // One background renewal check.
  platform::async::Task<void> renew_if_due();

  // Guarded by mutex_ (take it with lock()).
  Inner inner;
  const std::shared_ptr<const Clock> clock;
  const std::shared_ptr<platform::async::Mutex> run_slot;
  const TabTimings timings;

  [[nodiscard]] platform::async::WatchReceiver<SessionStatus> subscribe_status() const {
    return status_tx_.subscribe();
  }

 private:
  mutable std::mutex mutex_;
  platform::async::WatchSender<SessionStatus> status_tx_;
  platform::async::WatchSender<std::uint64_t> generation_tx_;
};

// What begin_statement hands out for one statement.
struct StatementTicket {
  PhysicalConnectionPtr connection;
  std::uint64_t serial = 0;
  TransactionStatus transaction_status = TransactionStatus::Idle;
  ErrorContext context = ErrorContext::Other;
};

// A statement running as its own task; its result is awaited through `drive_to_end`.
using StatementFuture = platform::async::JoinHandle<StatementResult>;
// Starts `statement` as its own task on the current runtime. The task must
// own (or outlive the wait for) everything it refers to.
[[nodiscard]] StatementFuture start_statement(platform::async::Task<StatementResult> statement);

struct RunCancelled {};
// A cancelled statement that ended in time after the server was asked to
// cancel it: its result as the server gave it (57014, or its own end when
// it finished first). The connection stays.
struct CancelAnswered {
  StatementResult result;
};
// The mark end_statement takes instead of a result for a statement that was
// abandoned at a cancel (RunCancelled), or the result of one the server
// cancelled.
using StatementEnd = std::variant<StatementResult, RunCancelled, CancelAnswered>;

// A run's hold on the tab's connection, from begin_run to finish (or its
// drop). While it exists no other run and no background renewal can use
// the connection. Move-only.
class RunGuard final : public table::ApplyExecutor {
 public:
  RunGuard(std::shared_ptr<Shared> shared, RunControl control, platform::async::MutexGuard slot,
           std::uint64_t generation);
  RunGuard(RunGuard&& other) noexcept;
  RunGuard& operator=(RunGuard&&) = delete;
  RunGuard(const RunGuard&) = delete;
  RunGuard& operator=(const RunGuard&) = delete;
  // The drop steps: a statement still in flight costs the tab its connection.
  ~RunGuard() override;

  // Marks a statement in flight on the current connection; the context from
  // the statement's class (inside a transaction when the connection is not
  // idle), or given.
  [[nodiscard]] std::expected<StatementTicket, StatementError> begin_statement(const script::Statement& statement);
  [[nodiscard]] std::expected<StatementTicket, StatementError> begin_statement(ErrorContext context);
  // Runs `statement` (in flight on `connection`) inside the caller's task to
  // its end, the run's cancellation and the standby timer watched beside it
  // (the statement looked at first): a statement still running after the
  // standby lead time starts one standby; at a cancel the server is asked to
  // cancel the statement, which is given `cancel_wait` to end while it keeps
  // running, and one that does not is abandoned. `statement` may refer to
  // what the caller owns: it is finished or destroyed before this returns.
  platform::async::Task<StatementEnd> run_to_end(platform::async::Task<StatementResult> statement,
                                                 PhysicalConnectionPtr connection);
  // run_to_end for a statement running as its own task: an abandoned one is
  // aborted and waited for before this returns, since it may still refer to
  // its sink.
  platform::async::Task<StatementEnd> drive_to_end(StatementFuture statement, PhysicalConnectionPtr connection);
  // Brings the tab up to date with how the statement ended.
  StatementResult end_statement(const StatementTicket& ticket, const script::StatementClass& statement_class,
                                WallTime started_at, StatementEnd result);
  // The whole statement cycle with the extended protocol (also without
  // parameters: a second statement in `text` is refused by the server).
  platform::async::Task<StatementResult> execute_params(std::string text, std::vector<Param> params,
                                                        ErrorContext context, RowSink& sink);
  // execute_params for a statement of the product's own (the table
  // editor's formats): whatever settings it changes end with its
  // transaction, so they are not the user's to carry over.
  platform::async::Task<StatementResult> execute_own(std::string text, std::vector<Param> params,
                                                     ErrorContext context, RowSink& sink);
  [[nodiscard]] TransactionStatus transaction_status() const;
  // Gives up the current connection with its loss notices.
  void discard_current(Inner& inner, WallTime now, std::optional<ErrorContext> in_flight);
  // Captures the settings the run changed, when no transaction is open.
  platform::async::Task<std::expected<void, StatementError>> capture_settings();
  // The statement that just succeeded may have changed settings through
  // code of the user's: they are captured when the run ends.
  void settings_may_have_changed();
  platform::async::Task<std::expected<std::uint64_t, DsqlError>> execute(
      table::ApplyStep step, std::string sql, std::vector<std::optional<std::string>> params) override;

  [[nodiscard]] bool lost() const noexcept { return lost_; }
  [[nodiscard]] const RunControl& control() const noexcept { return control_; }
  [[nodiscard]] const std::shared_ptr<Shared>& shared() const noexcept { return shared_; }

 private:
  std::expected<StatementTicket, StatementError> begin_with(std::optional<ErrorContext> context,
                                                            const script::StatementClass* statement_class);
  void mark_statement(Inner& inner, const StatementTicket& ticket, const script::StatementClass& statement_class,
                      WallTime started_at, TransactionStatus status, bool succeeded);
  void drop_steps();
  platform::async::Task<StatementResult> execute_as(std::string text, std::vector<Param> params, ErrorContext context,
                                                    RowSink& sink, script::StatementClass statement_class);
  // The ROLLBACK of an apply whose run was cancelled, bounded by `cancel_wait`.
  platform::async::Task<StatementEnd> rollback_after_cancel(StatementFuture statement);

  std::shared_ptr<Shared> shared_;
  RunControl control_;
  platform::async::MutexGuard slot_;
  std::uint64_t generation_ = 0;
  bool lost_ = false;
};

// Ends a run: captures settings, releases the run slot, then renews in the
// background when a renewal came due during the run.
platform::async::Task<void> finish(RunGuard guard);

// The handle of a tab's session; copies share it.
class TabSession {
 public:
  // Opens no connection.
  TabSession(ConnectorPtr connector, std::shared_ptr<const Clock> clock, TabTimings timings = {});

  // The maintenance task: a renewal check at once and then every `period`;
  // it ends by itself once the tab is terminated or gone.
  [[nodiscard]] platform::async::JoinHandle<void> spawn_maintenance(std::chrono::nanoseconds period) const;
  // The value current now counts as seen.
  [[nodiscard]] platform::async::WatchReceiver<SessionStatus> subscribe() const;
  [[nodiscard]] SessionStatus status() const;
  [[nodiscard]] DsqlSessionState state() const;
  [[nodiscard]] decode::SessionFormat session_format() const;
  [[nodiscard]] TransactionStatus transaction_status() const;
  // Waits for the run slot and prepares the connection.
  [[nodiscard]] platform::async::Task<std::expected<RunGuard, DsqlError>> begin_run(RunControl control) const;
  // Cancels the active run, if any.
  void cancel() const;
  [[nodiscard]] std::vector<DsqlSessionNotice> take_notices() const;
  void connection_changed(ConnectorPtr connector) const;
  void connection_deleted() const;
  void close() const;
  // One background renewal check.
  [[nodiscard]] platform::async::Task<void> renew_if_due() const;

  [[nodiscard]] const std::shared_ptr<Shared>& shared() const noexcept { return shared_; }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace corvabel::dsql::session::tab
