// The tab session's data model and its operations that do not wait on the
// network, the opening of a tab's connections with their watchers, the
// background renewal and the standby, and the carrying over of settings.

#include "corvabel/dsql/session/tab.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <random>
#include <utility>

#include <platform/async/runtime.hpp>
#include <platform/async/select.hpp>
#include <platform/async/sleep.hpp>
#include <platform/async/timeout.hpp>
#include <platform/base/log.hpp>
#include <platform/base/rfc3339.hpp>

namespace corvabel::dsql::session::tab {

namespace log = platform::base::log;
using std::chrono::nanoseconds;

namespace tab_detail {

// Clamps to zero instead of going negative: 3 s to 5 s gives 2 s, while 5 s to 3 s gives 0.
nanoseconds mono_elapsed(nanoseconds earlier, nanoseconds later) {
  return later > earlier ? later - earlier : nanoseconds(0);
}

// Fixed text for the kinds whose wording does not depend on the case. The switch has no default,
// so each kind is listed by name.
std::string_view notice_text(DsqlSessionNoticeKind kind) {
  switch (kind) {
    case DsqlSessionNoticeKind::transaction_rolled_back:
      return "The open transaction was rolled back when the session was replaced.";
    case DsqlSessionNoticeKind::prepared_statements_lost:
      return "Prepared statements (PREPARE) were lost when the session was replaced.";
    case DsqlSessionNoticeKind::unknown_outcome:
      return "The session closed while a write or COMMIT was in flight. It may or may not have committed; check "
             "before running it again.";
    case DsqlSessionNoticeKind::connection_deleted:
      return "The connection was deleted. This tab will not reconnect.";
    case DsqlSessionNoticeKind::connection_changed:
      return "The connection's settings changed. The next run reconnects.";
    case DsqlSessionNoticeKind::settings_not_restored:
      return "The session closed before the settings changed in this run were saved.";
    case DsqlSessionNoticeKind::temporary_tables_lost:
      return "Temporary tables (CREATE TEMP) were lost when the session was replaced.";
    case DsqlSessionNoticeKind::session_replaced:
    case DsqlSessionNoticeKind::statement_not_stopped:
      break;  // their texts name why: note_abandoned's caller, not_stopped_text
  }
  return "";
}

// Truncates towards zero, so a limit of 1500 ms is reported as 1 s. The callers here use it in
// error texts; the timeouts themselves take the full duration.
long long whole_seconds(nanoseconds limit) { return std::chrono::duration_cast<std::chrono::seconds>(limit).count(); }

// A uniformly random whole number of milliseconds in [0, limit].
nanoseconds draw_jitter(nanoseconds limit) {
  const auto max_ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  // A limit below one millisecond also ends up here. The distribution below needs an upper bound
  // that is not less than 0.
  if (max_ms <= 0) return nanoseconds(0);
  // One generator per thread, so drawing needs no lock.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<long long> pick(0, max_ms);
  return std::chrono::milliseconds(pick(generator));
}

// Aborts a connection that never made it into a Live.
struct AbortUnlessReleased {
  PhysicalConnectionPtr connection;
  // Runs on each early return of the owning coroutine, so a half-set-up connection is aborted
  // without a call at every exit.
  ~AbortUnlessReleased() {
    if (connection) connection->abort();
  }
  // Hands the connection on and leaves null behind, which turns the destructor into a no-op.
  PhysicalConnectionPtr release() { return std::exchange(connection, nullptr); }
};

// Waits for one connection to close, then removes the matching session from the tab. It holds the
// tab weakly, so a long-lived connection does not keep a discarded tab alive. Sessions are matched
// by serial because the one this watcher was started for may have been replaced meanwhile.
platform::async::Task<void> watch_task(PhysicalConnectionPtr connection, std::uint64_t serial,
                                       std::weak_ptr<Shared> weak) {
  auto closing = connection->wait_closed();
  co_await std::move(closing);
  connection.reset();
  std::shared_ptr<Shared> shared = weak.lock();
  if (!shared) co_return;
  // Declared outside the locked block, so a standby moved into it is destroyed after the lock is
  // released.
  std::optional<Live> dropped;
  {
    auto lock = shared->lock();
    Inner& inner = shared->inner;
    if (inner.standby && inner.standby->serial == serial) dropped = std::exchange(inner.standby, std::nullopt);
    // While a run is active, the run discovers the loss itself.
    if (!inner.active_run && inner.current && inner.current->serial == serial) {
      const WallTime now = shared->clock->now();
      Live lost = std::move(*inner.current);
      // The session was moved out first because record_loss still needs its flags; the optional
      // itself has to be emptied separately.
      inner.current.reset();
      // Nothing was in flight: the server (or the network) ended an idle session.
      inner.record_loss(lost, now, std::nullopt);
      // Promotes a usable standby at once, or marks the tab closed. The second argument flags the
      // promoted session for a settings restore when there are captured settings to carry over.
      inner.replace_current(now, !inner.captured_settings.empty());
      shared->publish(inner);
    }
  }
}

// The opening under a strong reference, so the frame never outlives the tab.
platform::async::Task<std::expected<Live, DsqlError>> open_for(std::shared_ptr<Shared> shared,
                                                               std::uint64_t generation) {
  auto opening = shared->open_connection(generation);
  co_return co_await std::move(opening);
}

// Produces a session with the tab's settings applied: it takes the candidate if there is one,
// otherwise opens a new connection, then restores the settings on it. It installs nothing; the
// caller decides that under the lock.
platform::async::Task<std::expected<Live, DsqlError>> renew_steps(std::shared_ptr<Shared> shared,
                                                                  std::optional<Live> candidate,
                                                                  std::uint64_t generation) {
  Live live;
  if (candidate) {
    live = std::move(*candidate);
  } else {
    auto opening = shared->open_connection(generation);
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    live = std::move(*opened);
  }
  auto restoring = shared->restore(live.connection);
  auto restored = co_await std::move(restoring);
  if (!restored) co_return std::unexpected(std::move(restored.error()));  // `live` is dropped and aborted
  co_return live;
}

// Opens a spare session while racing against a change of generation, then stores it if the tab
// still wants it. start_standby sets standby_opening before spawning this task, and this task
// clears it.
platform::async::Task<void> standby_task(std::shared_ptr<Shared> shared, std::uint64_t generation) {
  auto overtaken = shared->superseded(generation);
  auto opening = open_for(shared, generation);
  auto race = platform::async::select(std::move(overtaken), std::move(opening));
  auto picked = co_await std::move(race);
  // Declared before the lock, so it is destroyed after the lock is released and an unwanted
  // session is aborted outside it.
  std::optional<Live> dropped;
  auto lock = shared->lock();
  Inner& inner = shared->inner;
  // Cleared before the outcome is looked at, for success, failure and supersession alike. If it
  // stayed set, start_standby would return early from then on.
  inner.standby_opening = false;
  if (picked.index() == 0) co_return;
  auto& opened = std::get<1>(picked);
  if (opened) {
    // Checked again under the lock: the tab may have been closed, moved to another generation or
    // gained a standby between the end of the opening and this point.
    if (!inner.terminated && inner.generation == generation && !inner.standby)
      inner.standby = std::move(*opened);
    else
      dropped = std::move(*opened);
    co_return;
  }
  // A failure that belongs to an outdated generation or a closed tab is of no interest and is not
  // logged.
  if (!inner.stale(generation))
    log::warn(kTabLogTarget, "Opening a standby DSQL connection failed: {}", opened.error().display());
}

// Calls renew_if_due once at the start and then after each period. The strong reference lives for
// a single pass and is gone during the sleep, so the loop ends by itself once the tab is destroyed
// or terminated.
platform::async::Task<void> maintenance_task(std::weak_ptr<Shared> weak, nanoseconds period) {
  bool first = true;
  while (true) {
    if (!first) co_await platform::async::sleep(std::chrono::duration_cast<platform::async::Duration>(period));
    first = false;
    std::shared_ptr<Shared> shared = weak.lock();
    if (!shared) co_return;
    {
      // Held just for this check; renew_if_due takes the lock itself.
      auto lock = shared->lock();
      if (shared->inner.terminated) co_return;
    }
    auto check = shared->renew_if_due();
    co_await std::move(check);
  }
}

// Holds the tab strongly for the whole restore, so the coroutine that restore puts under a timeout
// does not depend on its caller's reference.
platform::async::Task<std::expected<void, DsqlError>> restore_for(std::shared_ptr<Shared> shared,
                                                                  PhysicalConnectionPtr connection) {
  auto restoring = shared->restore_unbounded(std::move(connection));
  co_return co_await std::move(restoring);
}

// Runs the text and drops any rows. The StatementError is passed on whole because
// restore_unbounded decides by its transaction status whether to go on.
platform::async::Task<std::expected<void, StatementError>> send_restore(PhysicalConnectionPtr connection,
                                                                        std::string text) {
  DiscardRows sink;
  auto sending = connection->simple_query(std::move(text), ErrorContext::Other, sink);
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return std::expected<void, StatementError>();
}

// A backend keeps running a statement whose client went away until the
// statement next writes to it, so the statement of a session given up at an
// unanswered cancel is ended through a connection of its own: as the same
// role, which may end its own sessions.
platform::async::Task<std::expected<void, DsqlError>> terminate_backend(ConnectorPtr connector, std::int32_t pid) {
  auto connecting = connector->connect();
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  // release is not called on this guard, so the helper connection is aborted on every way out,
  // success included.
  AbortUnlessReleased closing{*connected};
  DiscardRows sink;
  // The pid travels as text and the cast in the statement gives it its type. The names are
  // qualified with pg_catalog so that the role's search_path cannot redirect them.
  const std::vector<std::optional<std::string>> values{std::to_string(pid)};
  // False when the backend had ended by itself: stopped all the same.
  auto stopping = closing.connection->query_params("SELECT pg_catalog.pg_terminate_backend($1::pg_catalog.int4)",
                                                   Param::unknown_all(values), ErrorContext::Other, sink);
  auto stopped = co_await std::move(stopping);
  if (!stopped) co_return std::unexpected(std::move(stopped.error().error));
  co_return std::expected<void, DsqlError>();
}

std::string not_stopped_text(std::string_view reason) {
  return fmt::format(
      "The old session's statement couldn't be stopped on the server ({}). It may go on running there "
      "until it ends.",
      reason);
}

// Ends the backend of an abandoned session and reports to the tab if that fails. The time limit
// covers connecting and the query together.
platform::async::Task<void> stop_task(std::shared_ptr<Shared> shared, ConnectorPtr connector, std::int32_t pid,
                                      std::uint64_t generation) {
  auto stopping =
      platform::async::timeout(std::chrono::duration_cast<platform::async::Duration>(shared->timings.settings_timeout),
                               terminate_backend(std::move(connector), pid));
  auto stopped = co_await std::move(stopping);
  std::string reason;
  // Two layers of result: the outer one is empty on a timeout, the inner one holds the error of
  // the connection or the query. When both are good there is nothing to report.
  if (!stopped)
    reason = fmt::format("no answer within {} s", whole_seconds(shared->timings.settings_timeout));
  else if (!*stopped)
    reason = stopped->error().display();
  else
    co_return;
  log::warn(kTabLogTarget, "Stopping the statement of an abandoned DSQL session failed: {}", reason);
  auto lock = shared->lock();
  Inner& inner = shared->inner;
  // The failure is logged in any case, but the notice is for a tab that is still open and on the
  // generation the session was abandoned in.
  if (inner.terminated || inner.generation != generation) co_return;
  inner.push_notice(DsqlSessionNoticeKind::statement_not_stopped, not_stopped_text(reason), shared->clock->now());
  shared->publish(inner);
}

}  // namespace tab_detail

using namespace tab_detail;

// ---- RunControl ----

RunControl::RunControl() : state_(std::make_shared<State>()) {}

// The flag is set before the waiters are woken, so a woken waiter that reads it again finds it
// set. Cancelling twice has no further effect.
void RunControl::cancel() const {
  state_->flag.store(true, std::memory_order_seq_cst);
  state_->notify.notify_waiters();
}

bool RunControl::is_cancelled() const { return state_->flag.load(std::memory_order_seq_cst); }

// Returns at once if the run is already cancelled. The loop reads the flag after every wake-up,
// and the local copy of the state keeps flag and notifier alive while this waits, even if the
// RunControl is gone.
platform::async::Task<void> RunControl::cancelled() const {
  std::shared_ptr<State> state = state_;
  while (true) {
    auto woken = state->notify.notified();  // registered before the flag is read
    if (state->flag.load(std::memory_order_seq_cst)) co_return;
    co_await std::move(woken);
  }
}

// ---- Live ----

Live& Live::operator=(Live&& other) noexcept {
  // Without this check a self-assignment would abort the connection it is meant to keep.
  if (this != &other) {
    // A Live owns its connection, so the one being overwritten is aborted before its pointer is
    // replaced.
    if (connection) connection->abort();
    baseline = std::move(other.baseline);
    renew_deadline = other.renew_deadline;
    last_used_mono = other.last_used_mono;
    connection = std::move(other.connection);
    serial = other.serial;
    generation = other.generation;
    opened_at = other.opened_at;
    last_used_at = other.last_used_at;
    restore_pending = other.restore_pending;
    has_prepared = other.has_prepared;
    has_temporary = other.has_temporary;
    transaction_status = other.transaction_status;
  }
  return *this;
}

// Dropping a Live aborts its connection. Resetting an optional<Live> or letting a local one go out
// of scope is therefore how sessions are ended throughout this code.
Live::~Live() {
  if (connection) connection->abort();
}

nanoseconds Live::age(WallTime now) const { return wall_elapsed(opened_at, now); }

// An age equal to the deadline no longer counts as usable, which matches renewal_due, where the
// same age is already due.
bool Live::usable(WallTime now) const { return !connection->is_closed() && age(now) < renew_deadline; }

// Both clocks are recorded together because needs_ping compares how far each has moved since.
void Live::touch(const Clock& clock) {
  last_used_at = clock.now();
  last_used_mono = clock.monotonic();
}

// Asks for a ping after a long idle time, or when the wall clock has run ahead of the monotonic
// one, as it can when the machine slept. With 10 min of wall time and 1 min of monotonic time the
// gap is 9 min; if that exceeds sleep_gap, the answer is true whatever idle_ping_after says.
bool Live::needs_ping(WallTime now, nanoseconds mono, const TabTimings& timings) const {
  const nanoseconds wall_idle = wall_elapsed(last_used_at, now);
  const nanoseconds mono_idle = mono_elapsed(last_used_mono, mono);
  // A wall clock that lags behind the monotonic one counts as no gap rather than a negative one.
  const nanoseconds gap = wall_idle > mono_idle ? wall_idle - mono_idle : nanoseconds(0);
  if (gap > timings.sleep_gap) return true;
  return wall_idle >= timings.idle_ping_after;
}

// ---- Inner ----

std::string notice_time(WallTime at) {
  const auto utc = std::chrono::time_point_cast<nanoseconds>(at);
  return platform::base::format_rfc3339(platform::base::UtcTime(utc.time_since_epoch()),
                                        platform::base::FractionDigits::automatic,
                                        platform::base::UtcSuffix::plus_zero);
}

// Adds to the list without publishing. Callers hold the lock and publish once after all their
// changes.
void Inner::push_notice(DsqlSessionNoticeKind kind, std::string message, WallTime at) {
  notices.push_back(DsqlSessionNotice{kind, std::move(message), notice_time(at)});
}

// Turns what a lost session carried into notices. A write in flight inside an open transaction
// yields both the rollback and the unknown outcome. A COMMIT in flight yields the unknown outcome
// without the rollback, since the transaction may have been committed.
void Inner::record_loss(const Live& live, WallTime at, std::optional<ErrorContext> in_flight) {
  // An empty in_flight compares unequal to Commit and Write, so an idle loss reports no unknown
  // outcome.
  const bool commit = in_flight == ErrorContext::Commit;
  const auto note = [&](DsqlSessionNoticeKind kind) { push_notice(kind, std::string(notice_text(kind)), at); };
  if (!commit && live.transaction_status != TransactionStatus::Idle)
    note(DsqlSessionNoticeKind::transaction_rolled_back);
  if (live.has_prepared) note(DsqlSessionNoticeKind::prepared_statements_lost);
  if (live.has_temporary) note(DsqlSessionNoticeKind::temporary_tables_lost);
  if (commit || in_flight == ErrorContext::Write) note(DsqlSessionNoticeKind::unknown_outcome);
}

void Inner::note_unsaved_settings(WallTime at) {
  if (!settings_maybe_touched) return;
  // Cleared before the notice is added, so one batch of unsaved settings is reported once.
  settings_maybe_touched = false;
  push_notice(DsqlSessionNoticeKind::settings_not_restored,
              std::string(notice_text(DsqlSessionNoticeKind::settings_not_restored)), at);
}

// Hands over the retiring session if it is the one asked for. With another serial it stays where
// it is, so a run cannot take a session that is not its own.
std::optional<Retiring> Inner::take_retiring(std::uint64_t serial) {
  if (!retiring || retiring->live.serial != serial) return std::nullopt;
  return std::exchange(retiring, std::nullopt);
}

// Ends the current session and puts the standby in its place if that is still usable; otherwise
// the tab becomes closed. The standby slot is empty afterwards either way, and an expired standby
// is aborted here.
void Inner::replace_current(WallTime now, bool restore) {
  current.reset();
  transaction_started_at.reset();
  std::optional<Live> spare = std::exchange(standby, std::nullopt);
  if (spare && spare->usable(now)) {
    // The standby was opened without the tab's settings, so this marks that they still have to be
    // applied.
    spare->restore_pending = restore;
    current = std::move(spare);
    state = DsqlSessionState::idle;
    return;
  }
  spare.reset();
  state = DsqlSessionState::closed;
}

// Says whether work noted under an earlier generation may go on; nullopt means it may. Termination
// is checked first, because closing also raises the generation and would otherwise be reported as
// a change of settings.
std::optional<DsqlError> Inner::stale(std::uint64_t noted) const {
  if (terminated) return Shared::closed_error();
  if (generation != noted)
    return DsqlError::session_closed("The connection's settings changed before this ran. Nothing was sent.");
  return std::nullopt;
}

// Derives the state from the current session. A renewal that installed nothing uses this to leave
// the renewing state.
void Inner::settle_state() {
  if (!current) {
    state = DsqlSessionState::closed;
    return;
  }
  switch (current->transaction_status) {
    case TransactionStatus::Idle:
      state = DsqlSessionState::idle;
      break;
    case TransactionStatus::InTransaction:
      state = DsqlSessionState::in_transaction;
      break;
    case TransactionStatus::Failed:
      state = DsqlSessionState::failed_transaction;
      break;
  }
}

// ---- SessionStatus ----

protocol::dsql::DsqlSessionStatus SessionStatus::to_protocol(std::string tab_id, std::string connection_id,
                                                             std::optional<std::string> run_id) const {
  // Copies the part of the status that the protocol carries. Format, settings, connected_at and
  // has_connected stay behind.
  protocol::dsql::DsqlSessionStatus out;
  out.tab_id = std::move(tab_id);
  out.connection_id = std::move(connection_id);
  out.state = state;
  if (transaction_started_at) out.transaction_started_at = notice_time(*transaction_started_at);
  out.notices = notices;
  out.run_id = std::move(run_id);
  return out;
}

// ---- Shared ----

Shared::Shared(ConnectorPtr connector, std::shared_ptr<const Clock> clock_in, TabTimings timings_in)
    : clock(std::move(clock_in)),
      run_slot(std::make_shared<platform::async::Mutex>()),
      timings(timings_in),
      status_tx_(platform::async::watch(SessionStatus{}).first),
      generation_tx_(platform::async::watch(std::uint64_t{0}).first) {
  // The connector sits in the locked state because connection_changed replaces it.
  inner.connector = std::move(connector);
}

// Callers hold the lock, so snapshots are sent in the order of the changes they show.
void Shared::publish(const Inner& state) {
  SessionStatus next = status_of(state);
  // An unchanged snapshot is not sent, so subscribers are not woken for nothing.
  if (status_tx_.borrow() == next) return;
  status_tx_.send(std::move(next));
}

SessionStatus Shared::status_of(const Inner& state) const {
  SessionStatus status;
  status.notices = state.notices;
  // Without a current session the format and connected_at keep their defaults.
  if (state.current) {
    status.format = state.current->connection->session_format();
    status.connected_at = state.current->opened_at;
  }
  status.settings = state.captured_settings;
  status.transaction_started_at = state.transaction_started_at;
  status.has_connected = state.has_connected;
  status.state = state.state;
  return status;
}

DsqlError Shared::closed_error() { return DsqlError::session_closed("This tab's session is closed."); }

// Ends everything the tab has open, with the lock held by the caller. The new generation makes
// waiting openings and renewals give up through superseded, and whatever finishes late is refused
// by the generation checks. Publishing, terminating and swapping the connector are left to the
// callers.
void Shared::close_all(Inner& state, bool report_loss) {
  ++state.generation;
  generation_tx_.send(state.generation);
  const WallTime now = clock->now();
  if (state.active_run) state.active_run->cancel();
  // Unless it is moved into retiring below, the old session is aborted at the end of this block.
  if (std::optional<Live> old = std::exchange(state.current, std::nullopt)) {
    // The noted statement counts if it runs on this very session; one noted for another serial
    // says nothing about what is lost here.
    const std::optional<ErrorContext> in_flight =
        state.in_flight_serial == old->serial ? state.in_flight_kind : std::nullopt;
    if (report_loss) {
      state.record_loss(*old, now, in_flight);
      state.note_unsaved_settings(now);
    }
    // The run's statement on it is cancelled first (above); the run closes
    // the connection once the statement has ended.
    if (in_flight) state.retiring = Retiring{std::move(*old), state.connector};
  }
  // Cleared even when no loss is reported, so that the flag does not carry over to the next
  // session.
  state.settings_maybe_touched = false;
  state.standby.reset();
  state.transaction_started_at.reset();
  state.state = DsqlSessionState::closed;
}

// True when the current session is old enough and can be given up without harm to the user. An
// open or failed transaction holds renewal back, as replacing the session would roll it back.
bool Shared::renewal_due(const Inner& state, WallTime now) const {
  if (state.terminated) return false;
  // After a failed renewal the next attempts wait until this time.
  if (state.renew_retry_at && now < *state.renew_retry_at) return false;
  if (!state.current) return false;
  const Live& live = *state.current;
  if (live.connection->is_closed() || live.transaction_status != TransactionStatus::Idle) return false;
  return live.age(now) >= live.renew_deadline;
}

// Connects, reads the settings baseline under a time limit and builds a Live with its watcher
// running. The lock is taken for short reads and not held across an await. The result belongs to
// the caller, who must check the generation again before installing it.
platform::async::Task<std::expected<Live, DsqlError>> Shared::open_connection(std::uint64_t generation) {
  // Keeps the tab alive across the awaits below.
  std::shared_ptr<Shared> self = shared_from_this();
  ConnectorPtr connector;
  {
    auto guard = lock();
    if (auto error = inner.stale(generation)) co_return std::unexpected(std::move(*error));
    connector = inner.connector;
  }
  // Taken before connecting, so the time spent connecting counts towards the session's age.
  const WallTime opened_at = clock->now();
  auto connecting = connector->connect();
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  AbortUnlessReleased pending{*connected};

  auto reading = read_settings(pending.connection);
  auto limited = platform::async::timeout(
      std::chrono::duration_cast<platform::async::Duration>(timings.settings_timeout), std::move(reading));
  auto read = co_await std::move(limited);
  std::optional<settings::SettingsValues> baseline;
  if (!read) {
    // The new session is not the user's yet, but its read goes on on the server.
    if (auto stop = stop_for(*pending.connection, connector, generation)) stop_abandoned(std::move(*stop));
    co_return std::unexpected(DsqlError::no_answer(fmt::format(
        "Reading the session settings didn't finish within {} s.", whole_seconds(timings.settings_timeout))));
  }
  // Three outcomes: the values become the baseline; an error that carries a transaction status is
  // logged and the session is used without a baseline; an error without one fails the opening, and
  // the guard aborts the connection.
  if (*read) {
    baseline = std::move(**read);
  } else if (read->error().transaction_status) {
    log::warn(kTabLogTarget, "Could not read the session settings baseline: {}", read->error().error.display());
  } else {
    co_return std::unexpected(std::move(read->error().error));
  }

  const nanoseconds jitter = draw_jitter(timings.renew_jitter);
  Live live;
  // The random part spreads renewals out. With a renew_age of 50 min and a draw of 3 min the
  // deadline is 47 min; a draw larger than renew_age gives 0, which makes the session due at once.
  live.renew_deadline = jitter > timings.renew_age ? nanoseconds(0) : timings.renew_age - jitter;
  {
    auto guard = lock();
    // Each opened session gets its own serial under the lock. Watchers and the in-flight
    // bookkeeping tell sessions apart by it.
    live.serial = ++inner.last_serial;
  }
  // From here on the Live owns the connection and its destructor does the aborting. The lines
  // below read through live.connection, so this has to come before them.
  live.connection = pending.release();
  live.transaction_status = live.connection->transaction_status();
  live.touch(*clock);
  live.baseline = std::move(baseline);
  live.generation = generation;
  live.opened_at = opened_at;
  // Started after the serial is set, because the watcher is given a copy of it.
  watch_transport(live);
  co_return live;
}

// The watcher gets a weak reference, and detaching it lets it run until the connection closes.
void Shared::watch_transport(const Live& live) {
  auto watcher = platform::async::spawn(watch_task(live.connection, live.serial, weak_from_this()));
  watcher.detach();
}

// Completes once the tab's generation differs from the given one, at once if it already does. It
// is made to be raced in a select against work that a change of generation makes pointless.
platform::async::Task<void> Shared::superseded(std::uint64_t generation) {
  std::shared_ptr<Shared> self = shared_from_this();
  auto receiver = generation_tx_.subscribe();
  // Reading also marks the value as seen, so changed() waits for a later one.
  while (receiver.borrow_and_update() == generation) {
    auto change = receiver.changed();
    auto changed = co_await std::move(change);
    // No further change can arrive, so this ends the wait as well.
    if (!changed) co_return;
  }
}

// Runs renew_steps against a change of generation and maps the result to one of three outcomes: a
// ready Live, an error or Superseded. renew_if_due calls it while holding the run slot.
platform::async::Task<RenewOutcome> Shared::renew_locked(std::optional<Live> candidate, std::uint64_t generation) {
  std::shared_ptr<Shared> self = shared_from_this();
  auto overtaken = superseded(generation);
  auto renewing = renew_steps(self, std::move(candidate), generation);
  auto race = platform::async::select(std::move(overtaken), std::move(renewing));
  auto picked = co_await std::move(race);
  if (picked.index() == 0) co_return RenewOutcome(Superseded{});
  auto& renewed = std::get<1>(picked);
  if (!renewed) co_return RenewOutcome(std::move(renewed.error()));
  co_return RenewOutcome(std::move(*renewed));
}

// Records that a session was given up and why, and returns what is needed to stop its statement.
// The caller holds the lock and passes the result on to stop_abandoned. Without a process id
// nothing can be stopped, so that is noted right away.
std::optional<AbandonedStop> Shared::note_abandoned(Inner& inner, const PhysicalConnection& connection, WallTime now,
                                                    std::string why) {
  inner.push_notice(DsqlSessionNoticeKind::session_replaced, std::move(why), now);
  std::optional<AbandonedStop> stop = stop_for(connection, inner.connector, inner.generation);
  if (!stop)
    inner.push_notice(DsqlSessionNoticeKind::statement_not_stopped,
                      not_stopped_text("the server didn't say which process runs the session"), now);
  return stop;
}

std::optional<AbandonedStop> Shared::stop_for(const PhysicalConnection& connection, ConnectorPtr connector,
                                              std::uint64_t generation) {
  const std::optional<std::int32_t> pid = connection.backend_pid();
  if (!pid) return std::nullopt;
  // The generation goes along so that stop_task can tell whether a failure still concerns the tab.
  return AbandonedStop{std::move(connector), *pid, generation};
}

// Runs detached, so the caller does not wait. The task holds the tab strongly, for no longer than
// its own time limit allows.
void Shared::stop_abandoned(AbandonedStop stop) {
  auto stopper =
      platform::async::spawn(stop_task(shared_from_this(), std::move(stop.connector), stop.pid, stop.generation));
  stopper.detach();
}

// Opens a spare session in the background unless there is a usable one or an opening is under way.
// An outdated standby is dropped first.
void Shared::start_standby() {
  std::uint64_t generation = 0;
  {
    const WallTime now = clock->now();
    std::optional<Live> dropped;
    auto guard = lock();
    if (inner.terminated || inner.standby_opening) return;
    if (inner.standby && inner.standby->usable(now)) return;
    dropped = std::exchange(inner.standby, std::nullopt);
    // Set under the same lock as the checks above, so two calls in a row cannot both start an
    // opening.
    inner.standby_opening = true;
    generation = inner.generation;
  }
  auto opener = platform::async::spawn(standby_task(shared_from_this(), generation));
  opener.detach();
}

// Replaces an aged idle session with a fresh one. It takes the run slot without waiting and keeps
// it to the end. The old session stays in place until the new one is ready, so a failed renewal
// leaves the tab with what it had.
platform::async::Task<void> Shared::renew_if_due() {
  std::shared_ptr<Shared> self = shared_from_this();
  const WallTime check = clock->now();
  std::optional<platform::async::MutexGuard> slot = run_slot->try_lock();
  if (!slot) {
    auto guard = lock();
    // The slot is taken, so the renewal is marked as pending instead of waited for.
    if (renewal_due(inner, check)) inner.renewal_pending = true;
    co_return;
  }
  std::uint64_t generation = 0;
  std::optional<Live> candidate;
  {
    std::optional<Live> dropped;
    auto guard = lock();
    // An outdated standby is removed on each pass that gets the slot, even when the current
    // session is not due.
    if (inner.standby &&
        (inner.standby->connection->is_closed() || inner.standby->age(check) >= inner.standby->renew_deadline))
      dropped = std::exchange(inner.standby, std::nullopt);
    if (!renewal_due(inner, check)) co_return;
    // Published before the slow part, so subscribers see the renewal while it runs.
    inner.state = DsqlSessionState::renewing;
    publish(inner);
    generation = inner.generation;
  }
  {
    const WallTime now = clock->now();
    auto guard = lock();
    // Taken out of the slot, so that nothing else can promote this session while its settings are
    // being restored.
    std::optional<Live> spare = std::exchange(inner.standby, std::nullopt);
    if (spare && spare->usable(now)) candidate = std::move(spare);
  }
  auto renewing = renew_locked(std::move(candidate), generation);
  RenewOutcome outcome = co_await std::move(renewing);
  if (auto* error = std::get_if<DsqlError>(&outcome)) {
    log::warn(kTabLogTarget, "Background renewal of the DSQL session failed: {}", error->display());
    auto guard = lock();
    // Counted from the start of this pass, not from the failure: a pass begun at 12:00:00 that
    // fails at 12:00:20 with a wait of 60 s may be repeated from 12:01:00.
    inner.renew_retry_at = check + signed_duration(timings.renew_retry_after);
    inner.settle_state();
    publish(inner);
    co_return;
  }
  // Declared before the guard, so the replaced session is aborted after the lock is released.
  std::optional<Live> dropped;
  auto guard = lock();
  // The tab may have been closed or given other settings while the renewal ran, so the session is
  // installed if it still fits; otherwise it is dropped with the outcome.
  if (auto* fresh = std::get_if<Live>(&outcome);
      fresh && !inner.terminated && inner.generation == generation && fresh->generation == generation) {
    const WallTime now = clock->now();
    // renew_steps has already applied the settings to this session.
    fresh->restore_pending = false;
    fresh->touch(*clock);
    // The watcher may have removed the old session in the meantime, in which case the loss is
    // already recorded.
    if (inner.current) {
      // A renewal also costs the user prepared statements and temporary tables, which this
      // reports.
      inner.record_loss(*inner.current, now, std::nullopt);
      dropped = std::exchange(inner.current, std::nullopt);
    }
    inner.current = std::move(*fresh);
    inner.has_connected = true;
    inner.transaction_started_at.reset();
    inner.renew_retry_at.reset();
    inner.state = DsqlSessionState::idle;
    publish(inner);
    co_return;
  }
  // Nothing installed (superseded, closed or of another generation).
  inner.settle_state();
  // Replaces the renewing state that was published above.
  publish(inner);
}

// Applies the captured settings as one text and, if the server rejects that, one by one. With
// settings A, B and C where B is refused, A and C are set, B is forgotten and named in a notice,
// and the restore still counts as a success. It sets no time limit; restore adds one.
platform::async::Task<std::expected<void, DsqlError>> Shared::restore_unbounded(PhysicalConnectionPtr connection) {
  std::shared_ptr<Shared> self = shared_from_this();
  settings::SettingsToRestore captured;
  {
    auto guard = lock();
    // Copied, so that the lock is not held while the statements run.
    captured = inner.captured_settings;
  }
  const std::optional<std::string> all = settings::restore_sql(captured);
  if (!all) co_return std::expected<void, DsqlError>();
  auto sending = send_restore(connection, *all);
  auto sent = co_await std::move(sending);
  if (sent) co_return std::expected<void, DsqlError>();
  // An error without a transaction status ends the restore; trying the settings singly is for
  // errors that carry one.
  if (!sent.error().transaction_status) co_return std::unexpected(std::move(sent.error().error));
  log::warn(kTabLogTarget, "Restoring session settings failed ({}); restoring them one at a time",
            sent.error().error.display());
  std::vector<std::string> rejected;
  for (auto& [name, statement] : settings::restore_statements(captured)) {
    auto one = send_restore(connection, statement);
    auto done = co_await std::move(one);
    if (done) continue;
    if (!done.error().transaction_status) co_return std::unexpected(std::move(done.error().error));
    log::warn(kTabLogTarget, "Could not restore the session setting {}: {}", name, done.error().error.display());
    rejected.push_back(name);
  }
  if (!rejected.empty()) {
    const WallTime now = clock->now();
    auto guard = lock();
    // Removed from the captured settings, so the next session does not try them again and fail the
    // same way.
    for (const std::string& name : rejected) inner.captured_settings.erase(name);
    inner.push_notice(DsqlSessionNoticeKind::settings_not_restored,
                      fmt::format("Couldn't set {} again on the new session.", fmt::join(rejected, ", ")), now);
    publish(inner);
  }
  co_return std::expected<void, DsqlError>();
}

// Puts restore_unbounded under settings_timeout. It passes on a copy of the connection pointer
// because the timeout path below still needs the connection to find its process id.
platform::async::Task<std::expected<void, DsqlError>> Shared::restore(PhysicalConnectionPtr connection) {
  auto restoring = restore_for(shared_from_this(), connection);
  auto limited = platform::async::timeout(
      std::chrono::duration_cast<platform::async::Duration>(timings.settings_timeout), std::move(restoring));
  auto result = co_await std::move(limited);
  if (!result) {
    // Callers give the connection up; its restore goes on on the server.
    std::optional<AbandonedStop> stop;
    {
      auto guard = lock();
      stop = stop_for(*connection, inner.connector, inner.generation);
    }
    if (stop) stop_abandoned(std::move(*stop));
    co_return std::unexpected(DsqlError::no_answer(fmt::format(
        "Restoring the session settings didn't finish within {} s.", whole_seconds(timings.settings_timeout))));
  }
  // The outer layer said the restore finished in time; the inner one says whether it succeeded.
  co_return std::move(*result);
}

// ---- read_settings ----

platform::async::Task<std::expected<settings::SettingsValues, StatementError>> read_settings(
    PhysicalConnectionPtr connection) {
  CollectRows sink;
  auto reading = connection->simple_query(settings::read_settings_sql(), ErrorContext::Other, sink);
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(std::move(read.error()));
  std::vector<settings::TextRow> pairs;
  for (auto& row : sink.rows) {
    // A row without a name cannot be matched to a setting and is skipped.
    if (row.empty() || !row[0]) continue;
    settings::TextRow pair;
    pair.push_back(std::move(row[0]));
    // A missing second column is treated like a null value.
    pair.push_back(row.size() > 1 ? std::move(row[1]) : std::nullopt);
    pairs.push_back(std::move(pair));
  }
  co_return settings::SettingsValues::from_rows(pairs);
}

// ---- TabSession ----

TabSession::TabSession(ConnectorPtr connector, std::shared_ptr<const Clock> clock, TabTimings timings)
    : shared_(std::make_shared<Shared>(std::move(connector), std::move(clock), timings)) {}

platform::async::JoinHandle<void> TabSession::spawn_maintenance(nanoseconds period) const {
  // The task takes the tab as a weak pointer, so running maintenance does not keep the session
  // alive.
  return platform::async::spawn(maintenance_task(shared_, period));
}

platform::async::WatchReceiver<SessionStatus> TabSession::subscribe() const { return shared_->subscribe_status(); }

SessionStatus TabSession::status() const {
  // Built under the lock, so the fields belong together.
  auto guard = shared_->lock();
  return shared_->status_of(shared_->inner);
}

DsqlSessionState TabSession::state() const {
  auto guard = shared_->lock();
  return shared_->inner.state;
}

decode::SessionFormat TabSession::session_format() const {
  auto guard = shared_->lock();
  // Without a session this answers with a default format rather than an error.
  return shared_->inner.current ? shared_->inner.current->connection->session_format() : decode::SessionFormat{};
}

TransactionStatus TabSession::transaction_status() const {
  auto guard = shared_->lock();
  return shared_->inner.current ? shared_->inner.current->transaction_status : TransactionStatus::Idle;
}

// Signals the active run and returns without waiting for it to stop. With no run active it does
// nothing.
void TabSession::cancel() const {
  auto guard = shared_->lock();
  if (shared_->inner.active_run) shared_->inner.active_run->cancel();
}

std::vector<DsqlSessionNotice> TabSession::take_notices() const {
  auto guard = shared_->lock();
  std::vector<DsqlSessionNotice> taken = std::exchange(shared_->inner.notices, {});
  // The published status carries the notices, so subscribers have to learn that the list is now
  // empty.
  shared_->publish(shared_->inner);
  return taken;
}

// Ends the present session, reports what was lost and switches to the new connector. The tab stays
// usable, unlike after connection_deleted.
void TabSession::connection_changed(ConnectorPtr connector) const {
  // Declared before the guard, so the old connector is released after the lock.
  ConnectorPtr old;
  auto guard = shared_->lock();
  Inner& inner = shared_->inner;
  // Has to come before the swap: a session retired with a statement in flight keeps the connector
  // it was opened with.
  shared_->close_all(inner, true);
  old = std::exchange(inner.connector, std::move(connector));
  // Several changes before the notices are taken leave a single notice of this kind.
  const bool waiting = std::any_of(inner.notices.begin(), inner.notices.end(), [](const DsqlSessionNotice& n) {
    return n.kind == DsqlSessionNoticeKind::connection_changed;
  });
  if (!waiting)
    inner.push_notice(DsqlSessionNoticeKind::connection_changed,
                      std::string(notice_text(DsqlSessionNoticeKind::connection_changed)), shared_->clock->now());
  shared_->publish(inner);
}

void TabSession::connection_deleted() const {
  auto guard = shared_->lock();
  Inner& inner = shared_->inner;
  shared_->close_all(inner, true);
  // Makes stale refuse further openings and ends the maintenance loop on its next pass.
  inner.terminated = true;
  inner.push_notice(DsqlSessionNoticeKind::connection_deleted,
                    std::string(notice_text(DsqlSessionNoticeKind::connection_deleted)), shared_->clock->now());
  shared_->publish(inner);
}

void TabSession::close() const {
  auto guard = shared_->lock();
  // Passing false means no loss notices, as the tab itself is going away. A session with a
  // statement in flight is still kept as retiring for its run to close.
  shared_->close_all(shared_->inner, false);
  shared_->inner.terminated = true;
  shared_->publish(shared_->inner);
}

platform::async::Task<void> TabSession::renew_if_due() const { return shared_->renew_if_due(); }

}  // namespace corvabel::dsql::session::tab
